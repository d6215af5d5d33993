#include "runtime/start_up.h"

#include <string_view>

namespace kestrin {

void announce_no87(host::Host& host) {
  constexpr std::string_view kPrefix = "NO87=";
  for (std::string_view entry : host.environment()) {
    if (entry.substr(0, kPrefix.size()) != kPrefix) continue;
    entry.remove_prefix(kPrefix.size());
    const std::size_t text = entry.find_first_not_of(' ');
    if (text == std::string_view::npos) return;
    std::string line(entry.substr(text));
    line += "\r\n";
    host.write_console(line);
    return;
  }
}

ConsoleSetup classify_console(host::Host& host) {
  constexpr int kNarrowWidth = 40;
  ConsoleSetup setup;
  setup.output_is_console = host.is_terminal(host::StdStream::kOutput);
  setup.input_is_console = host.is_terminal(host::StdStream::kInput);
  if (setup.output_is_console) {
    setup.form = ConsoleForm::kScreen;
    setup.width = host.terminal_columns() == kNarrowWidth ? kNarrowWidth : 80;
    setup.utf8 = host.utf8_console();
  }
  return setup;
}

}  // namespace kestrin
