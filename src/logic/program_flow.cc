/*
 * Chains the steps through one Settings record: lookup needs the file name and node number,
 * logging the user name it finds.
 */
#include "logic/program_flow.h"

#include "logic/log_entry_step.h"
#include "logic/lookup_step.h"
#include "logic/settings_step.h"

namespace kestrin {

void run_flow(Runtime& runtime, Settings& settings) {
  settings_step(runtime, settings);
  lookup_step(runtime, settings);
  log_entry_step(runtime, settings);
}

void run_program_flow(Runtime& runtime) {
  Settings settings;
  run_flow(runtime, settings);
}

}  // namespace kestrin
