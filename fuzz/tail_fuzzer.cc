// Any command tail through the settings step: it never crashes, ends normally
// or with "Type mismatch", and leaves the node between 0 and 9.
#include <cstddef>
#include <cstdint>

#include "fake_host.h"
#include "fuzz_support.h"
#include "logic/settings_step.h"
#include "runtime/program_end.h"

namespace {

// settings_only() is handed the runtime alone, so its settings and its done flag reach the checks
// through these globals.
kestrin::Settings g_settings;
bool g_step_done = false;

void settings_only(kestrin::Runtime& runtime) {
  // One process runs many inputs, so the settings start fresh here; otherwise a node left by the
  // previous input could satisfy the range check.
  g_settings = kestrin::Settings{};
  settings_step(runtime, g_settings);
  g_step_done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrin::fuzz::require;
  kestrin::host::FakeHost host;
  // The explicit length keeps zero bytes inside the tail, and an empty input gives an empty tail.
  host.tail.assign(reinterpret_cast<const char*>(data), size);
  g_step_done = false;
  const int status = kestrin::run_program(host, settings_only);
  require(status == 0 || status == 13, "exit status is 0 or 13");
  require(host.calls.empty(), "the settings step touches no file");
  if (status == 0) {
    require(g_step_done, "status 0 only after the step is done");
    require(g_settings.node_number >= 0 && g_settings.node_number <= 9, "node is 0 to 9");
    require(host.console.rfind("Using MESSAGE file ", 0) == 0, "the settings lines come first");
  }
  require(host.open_handles() == 0, "no handle left open");
  return 0;
}
