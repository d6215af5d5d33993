// The display's character set: the glyph of every code as the PC drew it.
#pragma once

#include <string_view>

namespace kestrin {

// The UTF-8 encoding of the glyph that the display draws for `code`.
std::string_view cp437_glyph(unsigned char code);

}  // namespace kestrin
