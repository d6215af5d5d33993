// The lookup step: the user name of the node, from its record in the message file.
#pragma once

#include "logic/settings.h"
#include "runtime/runtime.h"

namespace kestrin {

// The length of a record of the message file, and of the user name in it.
inline constexpr int kRecordLength = 128;
inline constexpr int kUserNameLength = 31;

// Reads records 0 to n of the message file as channel 1 and sets the user
// name to the first 31 characters of record n. Raises the channel layer's
// errors: 53, 76, 64 and the rest at the open, 62 when the file ends (or
// holds a 0x1A) before record n is complete.
void lookup_step(Runtime& runtime, Settings& settings);

}  // namespace kestrin
