// What a power cut can leave at the end of a log, told apart from everything
// else a file may end in. The log is flushed before its close while its lock
// is held, so a cut can damage only the one line that the run holding the
// lock was writing: at most one line's characters after the last whole line.
// The next run cuts back exactly that, and nothing that such a cut cannot
// have left: losing a character that no cut left is worse than keeping a
// torn line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/log_line.h"

namespace kestrin {

// How many of the log's last characters torn_tail_length() needs to see: a
// tail of a line's length, the line end before it and the line that ends there.
inline constexpr std::size_t kTornTailWindow = 2 * kLogLineLength + 1;

// The number of characters at the end of a log of `length` characters that
// a power cut left of the line being written, which the next run cuts back
// before it looks for the append point; 0 when the end is to stay as it is.
// Not 0 only when the characters after the last line feed are at most a
// line's length, follow a whole log line whose time and date the clock can
// give, and are either zero bytes only, or the start of a log line as far as
// it goes (no line feed; a CR only where the line has its CR; the blank,
// digits, colons and hyphens each where the line has them) that ends on a
// 4 KiB boundary or is followed from one to the end by zero bytes only.
// `end` holds the log's last characters: at least the last kTornTailWindow
// of them, or all of the log when it is shorter.
std::size_t torn_tail_length(std::string_view end, std::int64_t length);

}  // namespace kestrin
