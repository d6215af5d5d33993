/*
 * Turns codes of the display's character set into bytes for a terminal, appended to a string that
 * the caller owns. The glyph texts are packed at compile time into one table, and draw_glyph()
 * chooses between a glyph from it and a single byte. ScreenCursor::draw() sorts out the codes that
 * are not drawn and sends the rest, and a tab's blanks, through put(), which starts a new line
 * when the current one is full and then moves the column.
 */
#include "runtime/cp437.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>

namespace kestrin {
namespace {

// Code 0 draws as a blank cell; 127 is the house.
constexpr std::array<std::string_view, 256> kGlyphTexts{
    " ", "☺", "☻",  "♥",      "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼", "►",  "◄",
    "↕", "‼", "¶",  "§",      "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼", " ", "!", "\"", "#",
    "$", "%", "&",  "'",      "(", ")", "*", "+", ",", "-", ".", "/", "0", "1", "2", "3", "4",  "5",
    "6", "7", "8",  "9",      ":", ";", "<", "=", ">", "?", "@", "A", "B", "C", "D", "E", "F",  "G",
    "H", "I", "J",  "K",      "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X",  "Y",
    "Z", "[", "\\", "]",      "^", "_", "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j",  "k",
    "l", "m", "n",  "o",      "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|",  "}",
    "~", "⌂", "Ç",  "ü",      "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä",  "Å",
    "É", "æ", "Æ",  "ô",      "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á",  "í",
    "ó", "ú", "ñ",  "Ñ",      "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»", "░", "▒", "▓",  "│",
    "┤", "╡", "╢",  "╖",      "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴", "┬", "├", "─",  "┼",
    "╞", "╟", "╚",  "╔",      "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓",  "╫",
    "╪", "┘", "┌",  "█",      "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ",  "Θ",
    "Ω", "δ", "∞",  "φ",      "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·",  "√",
    "ⁿ", "²", "■",  "\u00A0",
};

// The glyphs' UTF-8 bytes held in the table itself: a table of pointers to the
// texts would cost the static-pie start one relocation per glyph.
struct Glyph {
  std::array<char, 3> bytes;
  unsigned char size;
};

static_assert(std::ranges::all_of(kGlyphTexts,
                                  [](std::string_view text) {
                                    return text.size() <= std::tuple_size_v<decltype(Glyph::bytes)>;
                                  }),
              "a glyph takes more than three bytes");

// Each text's length is kept beside its bytes, with no terminator: "é" gives two bytes, size 2 and
// a zero left over in the third place.
constexpr std::array<Glyph, 256> pack_glyphs() {
  std::array<Glyph, 256> glyphs{};
  for (std::size_t code = 0; code < glyphs.size(); ++code) {
    const std::string_view text = kGlyphTexts[code];
    for (std::size_t i = 0; i < text.size(); ++i) glyphs[code].bytes[i] = text[i];
    glyphs[code].size = static_cast<unsigned char>(text.size());
  }
  return glyphs;
}

constexpr std::array<Glyph, 256> kGlyphs = pack_glyphs();

}  // namespace

// The view points into the constant table, so it never dangles, but a three-byte glyph has no
// terminator after it: use the view's size.
std::string_view cp437_glyph(unsigned char code) {
  const Glyph& glyph = kGlyphs[code];
  return {glyph.bytes.data(), glyph.size};
}

bool is_screen_control(unsigned char code) {
  // ESC (27) lies just below the second range, so it is drawn as a glyph or '?' and never goes out
  // as a control.
  return code == kBell || (code >= '\t' && code <= '\r') || (code >= 28 && code <= 31);
}

void draw_glyph(unsigned char code, bool utf8, std::string& out) {
  constexpr unsigned char kDelete = 127;
  if (utf8) {
    out += cp437_glyph(code);
  } else if ((code >= 32 && code < kDelete) || code >= 0xA0) {
    out += static_cast<char>(code);
  } else {
    // Codes 0x80-0x9F stay out too: a terminal in 8-bit mode may take them
    // as C1 controls (0x9B starts an escape sequence on the Linux console).
    out += '?';
  }
}

void ScreenCursor::draw(unsigned char code, std::string& out) {
  if (!is_screen_control(code)) return put(code, false, out);
  switch (code) {
    case '\r':
    case '\n':
      // Each of the two codes starts a line of its own here, so CR followed by LF in the text
      // gives two new lines.
      if (shape_.new_line_ends) return new_line(out);
      out += static_cast<char>(code);
      if (code == '\r') column_ = 0;
      return;
    case '\t':
      // At least one blank goes out, even on a tab stop: column 8 goes on to 16. A line that fills
      // up on the way wraps inside put(), and the blanks then run on to a stop of the new line.
      do {
        put(' ', true, out);
      } while (column_ % kTabStop != 0);
      return;
    case kBell:
      out += static_cast<char>(kBell);
      return;
    default:
      return;
  }
}

void ScreenCursor::put(unsigned char code, bool blank, std::string& out) {
  constexpr int kByteLimit = 0xFF;
  // The wrap waits for the next glyph: with a width of 80, the 80th glyph leaves the column at 80,
  // and a CR after it ends that line without an empty one following.
  if (column_ >= shape_.width) new_line(out);
  draw_glyph(code, shape_.utf8, out);
  // From 255 a tab's blank gives 256 & 0xFF = 0, which is a tab stop and ends the tab's loop. A
  // space printed as a character is not `blank` and stays at 255 like any glyph.
  if (shape_.byte_column && blank) {
    column_ = (column_ + 1) & kByteLimit;
  } else if (!shape_.byte_column || column_ < kByteLimit) {
    ++column_;
  }
}

void ScreenCursor::new_line(std::string& out) {
  out += "\r\n";
  column_ = 0;
}

}  // namespace kestrin
