// The Text value: a counted string of single-byte characters holding any byte
// values, 0 to 32,767 long, with no terminator and no character-set meaning.
#pragma once

#include <string>

namespace kestrin {

using Text = std::string;

// The longest Text value; also the length that substring uses for "the rest".
inline constexpr int kMaxTextLength = 32767;

// The character that ends the data of a disk file wherever it stands: old
// editors put one after the last line.
inline constexpr char kEndOfFile = 0x1A;

}  // namespace kestrin
