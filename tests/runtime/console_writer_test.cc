// The console writer, character by character, in both forms.
#include "runtime/console_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_host.h"
#include "runtime/cp437.h"

namespace kestrin {
namespace {

// Puts `c` after a fixed lead-in and returns what the character alone added.
struct Written {
  // Only the bytes the tested character put out, with the lead-in cut off; empty when the
  // character writes nothing.
  std::string bytes;
  // The writer's column after the character, counted from 1 and including the lead-in: "abcd"
  // leaves it at 5, and one plain character more gives 6.
  int column;
};

// Each call gets a fresh host and a writer of width 80, so no column or gathered text carries over
// from one character to the next.
Written put_after(ConsoleForm form, bool utf8, std::string_view lead_in, unsigned char c) {
  host::FakeHost fake;
  ConsoleWriter writer(fake, form, 80, utf8);
  for (char l : lead_in) writer.put(static_cast<unsigned char>(l));
  // The lead-in must reach the console before its size is taken. Without this flush it would still
  // be gathered in the writer and would come out with the tested character, inside the returned
  // substring.
  writer.flush();
  const std::size_t before = fake.console.size();
  writer.put(c);
  writer.flush();
  return {fake.console.substr(before), writer.column()};
}

TEST(ConsoleWriterStreamTest, EveryByteAsTheStreamTableSays) {
  // From column 5 ("abcd" written), so that the tab stop and "column 1" show.
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<unsigned char>(code);
    SCOPED_TRACE("byte " + std::to_string(code));
    const Written w = put_after(ConsoleForm::kStream, true, "abcd", c);
    switch (code) {
      case 0:
        EXPECT_EQ(w.bytes, "");
        EXPECT_EQ(w.column, 5);
        break;
      // Either code alone gives the full CR LF pair and starts a new line.
      case 10:
      case 13:
        EXPECT_EQ(w.bytes, "\r\n");
        EXPECT_EQ(w.column, 1);
        break;
      // Both codes go out unchanged and add no line end, yet the column restarts at 1.
      case 11:
      case 12:
        EXPECT_EQ(w.bytes, std::string(1, static_cast<char>(c)));
        EXPECT_EQ(w.column, 1);
        break;
      // The tab byte itself is written, while the column moves to the next stop. Stops lie at 1,
      // 9, 17 and so on, so 5 becomes 9.
      case 9:
        EXPECT_EQ(w.bytes, "\t");
        EXPECT_EQ(w.column, 9);
        break;
      // Everything else, BEL, DEL and the bytes from 0x80 up included, passes as one raw byte and
      // counts one column. The utf8 flag is on here, so it changes nothing in the stream form.
      default:
        EXPECT_EQ(w.bytes, std::string(1, static_cast<char>(c)));
        EXPECT_EQ(w.column, 6);
    }
  }
}

TEST(ConsoleWriterStreamTest, TextThatStartsOrEndsWithASpecialCharacter) {
  const struct {
    // Texts holding a NUL are built with an explicit length, because construction from a plain
    // literal would stop at the first NUL. The 0x0B literal is split before "Bob", since B is a
    // hex digit and would be read as part of the escape.
    std::string text;
    std::string bytes;
    // Counted from 1 on a fresh line: "\tBob" goes from 1 to 9 by the tab, then three letters give
    // 12. A NUL adds nothing, so "\0Bob" ends at 4.
    int column;
  } cases[] = {
      {std::string("\0Bob", 4), "Bob", 4},
      {std::string("\0\0Bob", 5), "Bob", 4},
      {"\rBob", "\r\nBob", 4},
      {"\nBob", "\r\nBob", 4},
      {"\tBob", "\tBob", 12},
      {"\x0b"
       "Bob",
       "\x0b"
       "Bob",
       4},
      {std::string("Bob\0", 4), "Bob", 4},
      {"Bob\r", "Bob\r\n", 1},
      {std::string("\0", 1), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    host::FakeHost fake;
    ConsoleWriter writer(fake, ConsoleForm::kStream, 80, true);
    writer.put_text(c.text);
    writer.flush();
    EXPECT_EQ(fake.console, c.bytes);
    EXPECT_EQ(writer.column(), c.column);
  }
}

TEST(ConsoleWriterStreamTest, TabStopsAndNoWrapAtTheWidth) {
  host::FakeHost fake;
  ConsoleWriter writer(fake, ConsoleForm::kStream, 40, true);
  // Seven digits leave the column at 8, so this tab moves it by just one, to 9. The next tab
  // starts on a stop and must go a full eight, to 17.
  for (char c : std::string("1234567\t")) writer.put(static_cast<unsigned char>(c));
  EXPECT_EQ(writer.column(), 9);
  writer.put('\t');
  EXPECT_EQ(writer.column(), 17);
  // 17 + 50 = 67, well past the width of 40, and no line end is put in: the stream form leaves the
  // width alone.
  for (int i = 0; i < 50; ++i) writer.put('x');
  writer.flush();
  EXPECT_EQ(fake.console, "1234567\t\t" + std::string(50, 'x'));
  EXPECT_EQ(writer.column(), 67);
}

TEST(ConsoleWriterTest, GathersUntilFlushAndWritesOnce) {
  host::FakeHost fake;
  ConsoleWriter writer(fake, ConsoleForm::kStream, 80, true);
  writer.put('a');
  writer.line_end();
  EXPECT_TRUE(fake.console_writes.empty());
  writer.flush();
  // Nothing is gathered any more, so the second flush must not reach the host, not even with an
  // empty write.
  writer.flush();
  EXPECT_EQ(fake.console, "a\r\n");
  // One entry per write, holding its size: "a" and CR LF are 3 bytes in a single write.
  EXPECT_EQ(fake.console_writes, std::vector<std::size_t>{3});
}

TEST(ConsoleWriterScreenTest, DrawsCp437GlyphsInUtf8) {
  const struct {
    unsigned char code;
    // Compared byte for byte, so the escapes must compile to UTF-8. Code 0x00 draws a blank here,
    // while the stream form drops it.
    std::string glyph;
  } cases[] = {
      {0x00, " "},      {0x01, "\u263A"}, {0x02, "\u263B"}, {0x03, "\u2665"}, {0x08, "\u25D8"},
      {0x0E, "\u266B"}, {0x10, "\u25BA"}, {0x1B, "\u2190"}, {0x20, " "},      {0x41, "A"},
      {0x7E, "~"},      {0x7F, "\u2302"}, {0x80, "\u00C7"}, {0x9B, "\u00A2"}, {0xB0, "\u2591"},
      {0xB3, "\u2502"}, {0xC4, "\u2500"}, {0xC9, "\u2554"}, {0xCD, "\u2550"}, {0xDB, "\u2588"},
      {0xE0, "\u03B1"}, {0xE1, "\u00DF"}, {0xF9, "\u2219"}, {0xFA, "\u00B7"}, {0xFE, "\u25A0"},
      {0xFF, "\u00A0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    EXPECT_EQ(cp437_glyph(c.code), c.glyph);
    const Written w = put_after(ConsoleForm::kScreen, true, "ab", c.code);
    EXPECT_EQ(w.bytes, c.glyph);
    // A glyph counts as one column however many bytes it takes: "ab" leaves column 3, and the
    // three bytes of U+2588 still give 4.
    EXPECT_EQ(w.column, 4);
  }
  // Printable ASCII maps to itself. The loop ends before 0x7F, which has a glyph of its own,
  // U+2302.
  for (int code = 0x20; code < 0x7F; ++code) {
    EXPECT_EQ(cp437_glyph(static_cast<unsigned char>(code)),
              std::string(1, static_cast<char>(code)))
        << "code " << code;
  }
}

TEST(ConsoleWriterScreenTest, WithoutUtf8DrawsPrintableBytesRawAndTheRestAsQuestionMarks) {
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<unsigned char>(code);
    // These codes act instead of drawing and are checked in the ControlCodes test. Code 8 is not
    // among them: it is drawn, here as a question mark.
    const bool control = code == 7 || (code >= 9 && code <= 13) || (code >= 28 && code <= 31);
    if (control) continue;
    SCOPED_TRACE("code " + std::to_string(code));
    // 127 and 0x80 to 0x9F are left out because a terminal reading single bytes can take them as
    // DEL and the C1 controls.
    const bool raw = (code >= 32 && code <= 126) || code >= 0xA0;
    const Written w = put_after(ConsoleForm::kScreen, false, "ab", c);
    EXPECT_EQ(w.bytes, raw ? std::string(1, static_cast<char>(c)) : "?");
    EXPECT_EQ(w.column, 4);
  }
}

TEST(ConsoleWriterScreenTest, ControlCodes) {
  for (const bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "utf8" : "single byte");
    const Written bell = put_after(ConsoleForm::kScreen, utf8, "ab", 7);
    EXPECT_EQ(bell.bytes, "\a");
    // BEL is passed on but takes no room, so the column stays where "ab" left it.
    EXPECT_EQ(bell.column, 3);
    for (const unsigned char c : {10, 13}) {
      const Written w = put_after(ConsoleForm::kScreen, utf8, "ab", c);
      EXPECT_EQ(w.bytes, "\r\n");
      EXPECT_EQ(w.column, 1);
    }
    // These are swallowed whole: no byte and no move. In the stream form 11 and 12 are written and
    // reset the column.
    for (const unsigned char c : {11, 12, 28, 29, 30, 31}) {
      SCOPED_TRACE("code " + std::to_string(c));
      const Written w = put_after(ConsoleForm::kScreen, utf8, "ab", c);
      EXPECT_EQ(w.bytes, "");
      EXPECT_EQ(w.column, 3);
    }
    // On the screen a tab is drawn as blanks up to the next stop: one from column 8, eight from
    // column 1.
    const Written tab_at_8 = put_after(ConsoleForm::kScreen, utf8, "1234567", 9);
    EXPECT_EQ(tab_at_8.bytes, " ");
    EXPECT_EQ(tab_at_8.column, 9);
    const Written tab_at_1 = put_after(ConsoleForm::kScreen, utf8, "", 9);
    EXPECT_EQ(tab_at_1.bytes, std::string(8, ' '));
    EXPECT_EQ(tab_at_1.column, 9);
  }
}

// The code points of UTF-8 text, or nothing when it is malformed.
std::optional<std::vector<std::uint32_t>> code_points(std::string_view bytes) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i++]);
    // The number of continuation bytes still to read. An ASCII lead matches no branch below, keeps
    // 0 and is its own code point.
    std::size_t extra = 0;
    std::uint32_t cp = lead;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07u;
    } else if (lead >= 0x80) {
      // A continuation byte without a lead, or a lead from 0xF8 up.
      return std::nullopt;
    }
    // Checked before the loop, so that a sequence cut short is refused instead of read past the
    // end.
    if (i + extra > bytes.size()) return std::nullopt;
    for (; extra > 0; --extra) {
      const auto next = static_cast<unsigned char>(bytes[i++]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: C3 87 starts as 3, and 3 * 64 + 7 gives 0xC7.
      cp = (cp << 6) | (next & 0x3Fu);
    }
    out.push_back(cp);
  }
  return out;
}

// A byte from a file must never reach a terminal as a control code: no
// C0 code but CR, LF and BEL, no DEL, no C1 code, however it is encoded.
TEST(ConsoleWriterScreenTest, NoByteReachesTheTerminalAsAControlCode) {
  for (const bool utf8 : {true, false}) {
    for (int code = 0; code < 256; ++code) {
      SCOPED_TRACE((utf8 ? "utf8, code " : "single byte, code ") + std::to_string(code));
      const std::string bytes =
          put_after(ConsoleForm::kScreen, utf8, "", static_cast<unsigned char>(code)).bytes;
      for (const char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        EXPECT_TRUE(u >= 0x20 || u == '\r' || u == '\n' || u == '\a') << "byte " << int{u};
        EXPECT_NE(u, 0x7F);
        // Tested for single bytes only, since 0x80 to 0x9F are normal continuation bytes in UTF-8:
        // code 0x80 is drawn as C3 87.
        EXPECT_FALSE(!utf8 && u >= 0x80 && u < 0xA0) << "byte " << int{u};
      }
      if (utf8) {
        const auto decoded = code_points(bytes);
        ASSERT_TRUE(decoded.has_value()) << "malformed UTF-8";
        // The acting codes are exempt from the count: some write nothing, and a tab from column 1
        // gives eight blanks.
        const bool drawn = code != 7 && !(code >= 9 && code <= 13) && !(code >= 28 && code <= 31);
        EXPECT_TRUE(!drawn || decoded->size() == 1) << "one glyph per drawn code";
        for (const std::uint32_t cp : *decoded) {
          // A C1 code encoded as two bytes, such as C2 85, gets through the byte checks above and
          // shows only once decoded.
          EXPECT_FALSE(cp >= 0x7F && cp < 0xA0) << "code point " << cp;
        }
      }
    }
  }
}

TEST(ConsoleWriterScreenTest, WrapsBeforeACharacterBeyondTheWidth) {
  for (const int width : {40, 80}) {
    SCOPED_TRACE("W = " + std::to_string(width));
    host::FakeHost fake;
    ConsoleWriter writer(fake, ConsoleForm::kScreen, width, true);
    for (int i = 0; i < width; ++i) writer.put('x');
    // A full line is not broken at once: the column rests at width + 1, and the CR LF comes only
    // when the next character needs room. A line that fits exactly thus gets no extra line end.
    EXPECT_EQ(writer.column(), width + 1);
    writer.put('y');
    writer.flush();
    EXPECT_EQ(fake.console, std::string(static_cast<std::size_t>(width), 'x') + "\r\ny");
    EXPECT_EQ(writer.column(), 2);
  }
}

}  // namespace
}  // namespace kestrin
