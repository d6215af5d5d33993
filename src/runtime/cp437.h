// The display's character set: the glyph of every code as the PC drew it,
// and how it is shown on a terminal.
#pragma once

#include <limits>
#include <string>
#include <string_view>

namespace kestrin {

// The UTF-8 encoding of the glyph that the display draws for `code`.
std::string_view cp437_glyph(unsigned char code);

// Whether the display does not draw `code` as a glyph: TAB, LF, VT, FF and CR,
// 28-31 (they move the cursor) and the bell.
bool is_screen_control(unsigned char code);

// Appends what shows the display's character for `code` on a terminal: its
// glyph in UTF-8 when `utf8`, else the byte itself for 32-126 and 160-255
// (the terminal is taken to speak CP437) and '?' for every other code.
void draw_glyph(unsigned char code, bool utf8, std::string& out);

inline constexpr unsigned char kBell = 7;
inline constexpr int kTabStop = 8;  // a tab goes on to the next multiple of 8 columns

// The cursor of a terminal that shows the screen form. No byte of the text
// reaches the terminal as a control: a code is drawn as its glyph, a tab as
// blanks to the next tab stop, the bell rings, and VT, FF and 28-31 do
// nothing, since moving the cursor would take escape sequences.
class ScreenCursor final {
 public:
  struct Shape {
    bool utf8 = false;
    int width = std::numeric_limits<int>::max();  // a glyph past it starts a new line
    // CR and LF each write CR LF and start a new line; else each goes as it
    // is, and only CR goes back to the line's start.
    bool new_line_ends = true;
    // The column held in one byte, as a channel keeps it: a glyph stops it at
    // 255, a tab's blanks take it round to 0.
    bool byte_column = false;
  };

  explicit ScreenCursor(Shape shape) : shape_(shape) {}

  // Appends the bytes that draw `code`.
  void draw(unsigned char code, std::string& out);

  // The column the next glyph goes to, counted from 0.
  [[nodiscard]] int column() const { return column_; }

 private:
  void put(unsigned char code, bool blank, std::string& out);
  void new_line(std::string& out);

  Shape shape_;
  int column_ = 0;
};

}  // namespace kestrin
