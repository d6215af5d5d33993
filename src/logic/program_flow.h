// The program flow: the three steps, once each, in order.
#pragma once

#include "runtime/runtime.h"

namespace kestrin {

// Runs the settings step, the lookup step and the log-entry step over one
// Settings record. Returns when all three are done; the program end follows.
void run_program_flow(Runtime& runtime);

}  // namespace kestrin
