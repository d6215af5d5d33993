#include "runtime/serial_options.h"

#include <charconv>

#include "host/dos/letters.h"

namespace kestrin {
namespace {

using host::raise_letter;

std::optional<long> whole_number(std::string_view field) {
  long value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc{} || end != field.data() + field.size() || value <= 0) return std::nullopt;
  return value;
}

// Takes the non-empty text of field `field` (0 speed, 1 parity, 2 data bits,
// 3 stop bits) into `result`; false when it cannot be read.
bool take_field(int field, std::string_view text, host::SerialOptions& result) {
  const std::optional<long> number = whole_number(text);
  switch (field) {
    case 0:
      if (!number) return false;
      result.speed = *number;
      return true;
    case 1: {
      const char parity = text.size() == 1 ? raise_letter(text[0]) : '\0';
      if (parity != 'N' && parity != 'E' && parity != 'O') return false;
      result.parity = parity;
      return true;
    }
    case 2:
      if (!number || !host::takes_data_bits(*number)) return false;
      result.data_bits = static_cast<int>(*number);
      return true;
    default:
      if (!number || !host::takes_stop_bits(*number)) return false;
      result.stop_bits = static_cast<int>(*number);
      return true;
  }
}

}  // namespace

std::optional<host::SerialOptions> parse_serial_options(std::string_view options) {
  constexpr int kFields = 4;
  // The settings step leaves a blank after a name that another switch follows.
  options = options.substr(0, options.find_last_not_of(' ') + 1);
  host::SerialOptions result;
  for (int field = 0; field < kFields; ++field) {
    const std::size_t comma = options.find(',');
    const std::string_view text = options.substr(0, comma);
    if (!text.empty() && !take_field(field, text, result)) return std::nullopt;
    if (comma == std::string_view::npos) return result;
    options.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

}  // namespace kestrin
