// The text services of the program: command tail, search, substring and read
// number. Positions count from 1.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "runtime/text.h"

namespace kestrin {

// The command tail as the program reads it: the host's raw tail with leading
// blanks passed over, ended at the first carriage return or zero byte,
// letters a-z raised to upper case; at most kMaxCommandTail characters.
Text command_tail(host::Host& host);

// The position of the first occurrence of `pattern` in `text`, or 0; an
// empty text gives 0, an empty pattern in a non-empty text gives 1.
std::int16_t search(const Text& text, const Text& pattern);

// At most `length` characters of `text` from position `start` on; the empty
// text when `length` is 0 or `start` lies beyond the end. Raises error 5 for
// a start below 1 or a length below 0.
Text substring(const Text& text, int start, int length);

// The value of `text` read as a number: a digit gives its value, the empty
// text and any other single character 0, and "%" raises error 13. A longer
// text gives the value of the decimal number at its start (blanks before it
// passed over), with "%" right after that number a type mismatch too.
double read_number(const Text& text);

}  // namespace kestrin
