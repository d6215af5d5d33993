// The settings step: the file names and the node number from their defaults
// and the command tail, echoed in the three settings lines.
#pragma once

#include "logic/settings.h"
#include "runtime/runtime.h"

namespace kestrin {

// Sets the message file name, output file name and node number of `settings`
// and prints the settings lines. Raises error 13 for a "%" after "/N",
// before any line is written.
void settings_step(Runtime& runtime, Settings& settings);

}  // namespace kestrin
