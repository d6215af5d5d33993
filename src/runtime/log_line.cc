#include "runtime/log_line.h"

#include "host/dos/letters.h"

namespace kestrin {

using host::is_digit;

bool is_log_line(std::string_view text) {
  if (text.size() != kLogLineLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char form = kLogLineForm[i];
    if (form == 'n') continue;
    if (form == '9' ? !is_digit(text[i]) : text[i] != form) return false;
  }
  const auto within = [&](std::size_t at, int low, int high) {
    const int value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return value >= low && value <= high;
  };
  return within(kLogTimeOffset, 0, 24) && within(kLogTimeOffset + 3, 0, 59) &&
         within(kLogTimeOffset + 6, 0, 59) && within(kLogDateOffset, 1, 12) &&
         within(kLogDateOffset + 3, 1, 31);
}

}  // namespace kestrin
