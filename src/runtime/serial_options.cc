#include "runtime/serial_options.h"

#include <charconv>

namespace kestrin {
namespace {

std::optional<long> whole_number(std::string_view field) {
  long value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc{} || end != field.data() + field.size() || value <= 0) return std::nullopt;
  return value;
}

char raise_letter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<host::SerialOptions> parse_serial_options(std::string_view options) {
  constexpr int kFields = 4;
  host::SerialOptions result;
  for (int field = 0; field < kFields; ++field) {
    const std::size_t comma = options.find(',');
    const std::string_view text = options.substr(0, comma);
    if (!text.empty()) {
      const std::optional<long> number = whole_number(text);
      switch (field) {
        case 0:
          if (!number) return std::nullopt;
          result.speed = *number;
          break;
        case 1: {
          const char parity = text.size() == 1 ? raise_letter(text[0]) : 0;
          if (parity != 'N' && parity != 'E' && parity != 'O') return std::nullopt;
          result.parity = parity;
          break;
        }
        case 2:
          if (!number || *number < 5 || *number > 8) return std::nullopt;
          result.data_bits = static_cast<int>(*number);
          break;
        default:
          if (!number || *number > 2) return std::nullopt;
          result.stop_bits = static_cast<int>(*number);
      }
    }
    if (comma == std::string_view::npos) return result;
    options.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

}  // namespace kestrin
