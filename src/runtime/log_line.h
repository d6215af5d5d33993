// The line that a run appends to the log, defined once: the log entry writes
// it from these widths, and the repair after a power cut recognises it by them.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrin {

// A log line: the user name, a blank, the time "hh:mm:ss", a blank, the date
// "mm-dd-yyyy", CR LF.
inline constexpr std::size_t kLogNameLength = 31;
inline constexpr std::size_t kLogTimeLength = 8;
inline constexpr std::size_t kLogDateLength = 10;
inline constexpr std::size_t kLogTimeOffset = kLogNameLength + 1;
inline constexpr std::size_t kLogDateOffset = kLogTimeOffset + kLogTimeLength + 1;
inline constexpr std::size_t kLogLineLength = kLogDateOffset + kLogDateLength + 2;

// The form of a log line. 'n' is a character of the name, '9' a digit; every
// other character stands for itself.
inline constexpr std::string_view kLogLineForm =
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn 99:99:99 99-99-9999\r\n";
static_assert(kLogLineForm.size() == kLogLineLength);
static_assert(kLogLineForm.substr(kLogTimeOffset - 1, kLogTimeLength + 2) == " 99:99:99 ");
static_assert(kLogLineForm.substr(kLogDateOffset, kLogDateLength) == "99-99-9999");

// Whether `text` is a whole log line: each character fits the form, and each
// field holds a value that the clock gives (hours 00-24, minutes and seconds
// 00-59, month 01-12, day 01-31; any four digits of a year).
[[nodiscard]] bool is_log_line(std::string_view text);

}  // namespace kestrin
