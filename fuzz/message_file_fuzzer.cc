// Any message file through the lookup step and the log entry: the first byte
// picks the node, the rest is the file. The run ends normally with the
// node's user name in a log of exactly one 53-byte line, or with "Input past
// end of file" and no log; nothing is left open either way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_host.h"
#include "fuzz_support.h"
#include "logic/log_entry_step.h"
#include "logic/lookup_step.h"
#include "runtime/program_end.h"

namespace {

constexpr const char* kMessages = "C:\\WORK\\MESSAGES";
constexpr const char* kLog = "C:\\WORK\\MYLOG.TXT";

std::int16_t g_node = 0;
kestrin::Settings g_settings;

void lookup_and_log(kestrin::Runtime& runtime) {
  g_settings = kestrin::Settings{};
  g_settings.message_file_name = "messages";
  g_settings.output_file_name = "mylog.txt";
  g_settings.node_number = g_node;
  lookup_step(runtime, g_settings);
  log_entry_step(runtime, g_settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrin::fuzz::require;
  if (size == 0) return 0;
  g_node = static_cast<std::int16_t>(data[0] % 10);
  kestrin::host::FakeHost host;
  host.now = {2026, 12, 22, 14, 2, 51, 0};
  const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  host.files[kMessages].content = content;

  const int status = kestrin::run_program(host, lookup_and_log);

  const auto needed = static_cast<std::size_t>(g_node + 1) * kestrin::kRecordLength;
  const bool complete = content.size() >= needed && content.find('\x1A') >= needed;
  require(host.open_handles() == 0, "no handle left open");
  require(host.files.at(kMessages).content == content, "the message file is never changed");
  if (!complete) {
    require(status == static_cast<int>(kestrin::error::kInputPastEnd),
            "a short record is error 62");
    require(host.files.count(kLog) == 0, "no log after a failed lookup");
    return 0;
  }
  require(status == 0, "a complete record ends normally");
  const std::string name = content.substr(needed - kestrin::kRecordLength, 31);
  require(g_settings.user_name == name, "the user name is the record's first 31 characters");
  const std::string& log = host.files.at(kLog).content;
  require(log == name + " 14:02:51 12-22-2026\r\n", "the log holds the one line");
  return 0;
}
