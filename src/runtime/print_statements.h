// Print statements: items turned into characters, the fit rule that starts a
// new console line in front of an item that would not fit, and line ends.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/channel_layer.h"
#include "runtime/console_writer.h"
#include "runtime/text.h"

namespace kestrin {

// What follows a print item: another item on the same line, or the line end.
enum class Follow : std::uint8_t { kJoin, kEnd };

// The text of a 16-bit integer: a sign position (blank or minus), then the
// digits of its magnitude without leading zeros.
Text integer_text(std::int16_t value);

class PrintStatements final {
 public:
  PrintStatements(ConsoleWriter& console, ChannelLayer& channels);

  // Begins a statement to channel `number` instead of the console; the
  // statement's end marker makes the console the target again.
  void select_channel(int number);

  // Prints a text item byte for byte.
  void text(std::string_view item, Follow follow);

  // Prints an integer item: its integer text and one blank.
  void integer(std::int16_t value, Follow follow);

 private:
  void item(std::string_view characters, Follow follow);

  ConsoleWriter& console_;
  ChannelLayer& channels_;
  bool to_channel_ = false;
};

}  // namespace kestrin
