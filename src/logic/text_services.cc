/*
 * Turns the raw command tail into upper-case text and picks positions, pieces and numbers out of
 * it. The settings step adds 2 to a position from search to pass the switch, then hands it to
 * substring. No state is kept between calls.
 */
#include "logic/text_services.h"

#include <cmath>

#include "host/dos/letters.h"
#include "runtime/run_time_error.h"

namespace kestrin {
namespace {

using host::is_digit;

}  // namespace

Text command_tail(host::Host& host) {
  const std::string raw = host.raw_command_tail();
  Text tail;
  // An empty or all-blank tail gives npos here, so the loop never starts.
  std::size_t i = raw.find_first_not_of(' ');
  for (; i < raw.size() && tail.size() < host::kMaxCommandTail; ++i) {
    const char c = raw[i];
    if (c == '\r' || c == '\0') break;
    tail += host::raise_letter(c);
  }
  return tail;
}

std::int16_t search(const Text& text, const Text& pattern) {
  if (text.empty()) return 0;
  const std::size_t at = text.find(pattern);
  return static_cast<std::int16_t>(at == Text::npos ? 0 : at + 1);
}

Text substring(const Text& text, int start, int length) {
  if (start < 1 || length < 0) raise_run_time_error(error::kIllegalFunctionCall);
  const auto from = static_cast<std::size_t>(start - 1);
  // With "/N" as the whole tail, start is 3 and from is 2, the size: the empty result then reads
  // as 0.
  if (from >= text.size()) return {};
  return text.substr(from, static_cast<std::size_t>(length));
}

double read_number(const Text& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  double sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') sign = -1;
    ++i;
  }
  double value = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) value = value * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      value += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  // Only the character that stopped the scan counts: "5%" raises, "5x%" gives 5.
  if (i < text.size() && text[i] == '%') raise_run_time_error(error::kTypeMismatch);
  return sign * value;
}

}  // namespace kestrin
