#include "runtime/log_tail.h"

#include "host/dos/letters.h"

namespace kestrin {

using host::is_digit;

namespace {

// The disk takes a file's data a page at a time and its length on its own:
// a cut may leave the length ahead of the data, which then reads as zero
// bytes, or the data and the length at the end of a page in the middle of
// the line (the length grows a page at a time while a write goes in).
constexpr std::int64_t kPageSize = 4096;

// Whether `text` is the start of a log line as far as it goes. The name may
// hold any character but a CR, which a torn line holds only at its own end;
// no value is checked, as a field may be torn. REQUIRES: `text` holds at
// most a line's characters and no line feed (it lies after the last one).
bool is_log_line_start(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char form = kLogLineForm[i];
    const char c = text[i];
    const bool fits = form == 'n' ? c != '\r' : form == '9' ? is_digit(c) : c == form;
    if (!fits) return false;
  }
  return true;
}

bool is_zeros(std::string_view text) {
  return text.find_first_not_of('\0') == std::string_view::npos;
}

}  // namespace

std::size_t torn_tail_length(std::string_view end, std::int64_t length) {
  const std::size_t line_feed = end.rfind('\n');
  if (line_feed == std::string_view::npos || line_feed + 1 < kLogLineLength) return 0;
  const std::string_view tail = end.substr(line_feed + 1);
  if (tail.empty() || tail.size() > kLogLineLength) return 0;
  if (!is_log_line(end.substr(line_feed + 1 - kLogLineLength, kLogLineLength))) return 0;
  if (is_zeros(tail)) return tail.size();
  // The one page boundary a tail this short can hold; what lies after it
  // must be zero bytes, what lies before it the start of the line.
  const std::int64_t tail_start = length - static_cast<std::int64_t>(tail.size());
  const std::int64_t boundary = length - length % kPageSize;
  if (boundary <= tail_start) return 0;
  const auto split = static_cast<std::size_t>(boundary - tail_start);
  if (!is_zeros(tail.substr(split)) || !is_log_line_start(tail.substr(0, split))) return 0;
  return tail.size();
}

}  // namespace kestrin
