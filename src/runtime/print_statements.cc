/*
 * Turns print items into characters and sends them to the console or to a selected channel. Both
 * kinds of item go through item(), which applies the fit rule on the console only. A channel
 * chosen by select_channel() stays the target until an item with Follow::kEnd has been written.
 */
#include "runtime/print_statements.h"

#include <array>

namespace kestrin {

Text integer_text(std::int16_t value) {
  // Widened first, since the magnitude of -32768 does not fit in 16 bits.
  const int v = value;
  auto magnitude = static_cast<unsigned>(v < 0 ? -v : v);
  std::array<char, 5> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  Text result(1, v < 0 ? '-' : ' ');
  while (count > 0) result += digits[--count];
  return result;
}

PrintStatements::PrintStatements(ConsoleWriter& console, ChannelLayer& channels)
    : console_(console), channels_(channels) {}

void PrintStatements::select_channel(int number) {
  channels_.select_output(number);
  to_channel_ = true;
}

void PrintStatements::text(std::string_view item_text, Follow follow) { item(item_text, follow); }

void PrintStatements::integer(std::int16_t value, Follow follow) {
  item(integer_text(value) + ' ', follow);
}

void PrintStatements::item(std::string_view characters, Follow follow) {
  if (to_channel_) {
    // A channel has no line width: nothing is ever put in front of an item.
    channels_.write_text(characters);
    if (follow == Follow::kEnd) {
      // Reset before the line end is written, so an error thrown from there on leaves the console
      // as the target.
      to_channel_ = false;
      channels_.write_character('\r');
      if (!channels_.selected_is_serial_port()) channels_.write_character('\n');
      channels_.end_of_print_statement();
    }
    return;
  }
  const auto position = static_cast<std::size_t>(console_.column() - 1);
  const auto width = static_cast<std::size_t>(console_.width());
  // With a width of 80 and 78 characters on the line, two more fit and three start a new line. At
  // the line's start nothing is gained by a new one, so an overlong item is printed where it is.
  if (position > 0 && position + characters.size() > width) console_.line_end();
  console_.put_text(characters);
  if (follow == Follow::kEnd) console_.line_end();
  console_.flush();
}

}  // namespace kestrin
