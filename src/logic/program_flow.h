// The program flow: the three steps, once each, in order.
#pragma once

#include "logic/settings.h"
#include "runtime/runtime.h"

namespace kestrin {

// Runs the settings step, the lookup step and the log-entry step over
// `settings`. Returns when all three are done; a raise leaves in `settings`
// what the steps before it set.
void run_flow(Runtime& runtime, Settings& settings);

// The flow over a Settings record of its own; the program end follows it.
void run_program_flow(Runtime& runtime);

}  // namespace kestrin
