// The display's character set: the glyph of every code as the PC drew it,
// and how it is shown on a terminal.
#pragma once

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

}  // namespace kestrin
