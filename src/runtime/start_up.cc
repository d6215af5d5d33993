/*
 * Settles console facts through host queries and echoes one environment value; neither function
 * keeps state.
 */
#include "runtime/start_up.h"

#include <optional>
#include <string_view>

namespace kestrin {

void announce_no87(host::Host& host) {
  const std::optional<std::string_view> value = host.environment_value("NO87");
  if (!value) return;
  const std::size_t text = value->find_first_not_of(' ');
  // Unset and all-blank values both end without output; otherwise trailing blanks are kept.
  if (text == std::string_view::npos) return;
  std::string line(value->substr(text));
  line += "\r\n";
  host.write_console(line);
}

ConsoleSetup classify_console(host::Host& host) {
  constexpr int kNarrowWidth = 40;
  ConsoleSetup setup;
  setup.output_is_console = host.is_terminal(host::StdStream::kOutput);
  setup.input_is_console = host.is_terminal(host::StdStream::kInput);
  // When output is redirected, the defaults stand: stream form, width 80, no UTF-8.
  if (setup.output_is_console) {
    setup.form = ConsoleForm::kScreen;
    setup.width = host.terminal_columns() == kNarrowWidth ? kNarrowWidth : 80;
    setup.utf8 = host.utf8_console();
  }
  return setup;
}

}  // namespace kestrin
