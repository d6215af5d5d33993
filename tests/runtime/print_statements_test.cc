// Print statements: item texts, the fit rule, line ends, and the two targets.
#include "runtime/print_statements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.h"
#include "run_helpers.h"

namespace kestrin {
namespace {

using test_support::raised;

// A console of the given form and width W, with a channel layer beside it.
struct Bench {
  Bench(ConsoleForm form, int width) : writer(fake, form, width, true) {}

  // Members are built in the order of declaration: the writer and the channel layer take the fake,
  // and the print statements take both of them. Moving `fake` or `print` would hand out objects
  // that are not yet constructed.
  host::FakeHost fake;
  ConsoleWriter writer;
  ChannelLayer channels{fake};
  PrintStatements print{writer, channels};
};

// The count must not be negative: the cast would turn it into a huge size and the string
// constructor would throw.
std::string repeat(char c, int count) { return std::string(static_cast<std::size_t>(count), c); }

const char* form_name(ConsoleForm form) {
  return form == ConsoleForm::kStream ? "stream" : "screen";
}

// The first write is the 15 characters of the text. The second is " 1", the trailing blank and the
// line end, 5 bytes, so the line end shares the write of the item it follows.
TEST(PrintStatementsTest, NodeLineIsTwentyBytesInTwoWrites) {
  Bench b(ConsoleForm::kStream, 80);
  b.print.text("To process node", Follow::kJoin);
  b.print.integer(1, Follow::kEnd);
  const std::string expected = {0x54, 0x6F, 0x20, 0x70, 0x72, 0x6F, 0x63, 0x65, 0x73, 0x73,
                                0x20, 0x6E, 0x6F, 0x64, 0x65, 0x20, 0x31, 0x20, 0x0D, 0x0A};
  EXPECT_EQ(b.fake.console, expected);
  EXPECT_EQ(b.fake.console_writes, (std::vector<std::size_t>{15, 5}));
}

// integer_text gives the sign position and the digits only; the trailing blank is added when the
// item is printed. The value -32768 is the edge case, as its magnitude does not fit in 16 bits.
TEST(PrintStatementsTest, IntegerItemsHaveASignPositionAndATrailingBlank) {
  const struct {
    std::int16_t value;
    const char* text;
  } cases[] = {{0, " 0"}, {1, " 1"}, {-5, "-5"}, {32767, " 32767"}, {-32768, "-32768"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(integer_text(c.value), c.text);
    Bench b(ConsoleForm::kStream, 80);
    b.print.integer(c.value, Follow::kJoin);
    EXPECT_EQ(b.fake.console, std::string(c.text) + " ");
  }
}

// An item of L characters at position P goes on its line when P + L <= W,
// else a line end comes first (in the same console write as the item).
TEST(PrintStatementsTest, FitRule) {
  // The rows come mostly in pairs on either side of the limit: 19 + 61 = 80 stays on the line and
  // 19 + 62 = 81 does not, and with W = 40, 9 + 31 stays and 9 + 32 does not.
  const struct {
    int width, position, length;
    bool line_end_first;
  } cases[] = {
      {80, 19, 61, false}, {80, 19, 62, true}, {80, 79, 1, false}, {80, 80, 1, true},
      {80, 0, 80, false},  {80, 1, 80, true},  {40, 9, 31, false}, {40, 9, 32, true},
      {40, 39, 1, false},  {40, 40, 1, true},  {40, 0, 40, false},
  };
  for (const ConsoleForm form : {ConsoleForm::kStream, ConsoleForm::kScreen}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form_name(form)) + " W=" + std::to_string(c.width) +
                   " P=" + std::to_string(c.position) + " L=" + std::to_string(c.length));
      Bench b(form, c.width);
      // Filling up to P = 80 must not end the line by itself, or the row {80, 80, 1} would begin
      // at position 0.
      if (c.position > 0) b.print.text(repeat('a', c.position), Follow::kJoin);
      // Drops the filler's write from the count but not from the console bytes, so the expected
      // text below still begins with the filler.
      b.fake.console_writes.clear();
      b.print.text(repeat('b', c.length), Follow::kEnd);
      const std::string item = repeat('b', c.length) + "\r\n";
      EXPECT_EQ(b.fake.console,
                repeat('a', c.position) + (c.line_end_first ? "\r\n" + item : item));
      // The line end before the item, the item and the line end after it all leave in a single
      // write.
      EXPECT_EQ(b.fake.console_writes.size(), 1u);
    }
  }
}

// Reaching the width ends nothing by itself; the line end is left to the next item. In the joined
// case 50 + 30 = 80 fits, and "c" at P = 80 needs 81, so its line end comes first.
TEST(PrintStatementsTest, ItemEndingAtTheWidthKeepsItsLineAndTheNextItemStartsANewOne) {
  for (const ConsoleForm form : {ConsoleForm::kStream, ConsoleForm::kScreen}) {
    SCOPED_TRACE(form_name(form));
    Bench ended(form, 80);
    ended.print.text(repeat('a', 80), Follow::kEnd);
    EXPECT_EQ(ended.fake.console, repeat('a', 80) + "\r\n") << "a single line end, no empty line";

    Bench joined(form, 80);
    joined.print.text(repeat('a', 50), Follow::kJoin);
    joined.print.text(repeat('b', 30), Follow::kJoin);
    joined.print.text("c", Follow::kEnd);
    EXPECT_EQ(joined.fake.console, repeat('a', 50) + repeat('b', 30) + "\r\nc\r\n");
  }
}

// At position 0 no line end comes first even though 100 > 80, since it would only leave an empty
// line. On a stream P is then 100, so the empty item has 100 + 0 > 80 and gets a line end first,
// then its own.
TEST(PrintStatementsTest, LongItemAtTheStartOfALine) {
  Bench stream(ConsoleForm::kStream, 80);
  stream.print.text(repeat('x', 100), Follow::kJoin);
  stream.print.text("", Follow::kEnd);
  EXPECT_EQ(stream.fake.console, repeat('x', 100) + "\r\n\r\n")
      << "unbroken; past W even an empty item gets a line end first";

  Bench stream_next(ConsoleForm::kStream, 80);
  stream_next.print.text(repeat('x', 100), Follow::kJoin);
  stream_next.print.text("y", Follow::kEnd);
  EXPECT_EQ(stream_next.fake.console, repeat('x', 100) + "\r\ny\r\n");

  // The screen breaks the item itself: 80 characters, a line end and 20 more. That leaves P = 20,
  // so "y" joins the second line.
  Bench screen(ConsoleForm::kScreen, 80);
  screen.print.text(repeat('x', 100), Follow::kJoin);
  screen.print.text("y", Follow::kEnd);
  EXPECT_EQ(screen.fake.console, repeat('x', 80) + "\r\n" + repeat('x', 20) + "y\r\n")
      << "wrapped at W, then the next item fits after it";

  Bench narrow(ConsoleForm::kScreen, 40);
  narrow.print.text(repeat('x', 100), Follow::kEnd);
  EXPECT_EQ(narrow.fake.console,
            repeat('x', 40) + "\r\n" + repeat('x', 40) + "\r\n" + repeat('x', 20) + "\r\n");
}

TEST(PrintStatementsTest, CarriageReturnInsideAnItemStartsTheLineAgain) {
  for (const ConsoleForm form : {ConsoleForm::kStream, ConsoleForm::kScreen}) {
    SCOPED_TRACE(form_name(form));
    Bench b(form, 80);
    b.print.text(repeat('a', 70) + "\rcd", Follow::kJoin);
    // column() counts from 1, so 3 means P = 2: the carriage return went out as a full line end
    // and only "cd" counts on the new line.
    EXPECT_EQ(b.writer.column(), 3);
    b.print.text(repeat('e', 78), Follow::kJoin);  // fits: P = 2, P + L = 80
    b.print.text("z", Follow::kEnd);
    EXPECT_EQ(b.fake.console, repeat('a', 70) + "\r\ncd" + repeat('e', 78) + "\r\nz\r\n");
  }
}

// The explicit length of 5 keeps the characters after the NUL. On the screen "a", the blank cell
// and "b" fill three cells, the TAB adds five blanks up to the eighth, and "c" takes the ninth,
// leaving column 10. A stream sends the TAB as it is, yet its column must move on to the same
// place.
TEST(PrintStatementsTest, NulAndTabInBothForms) {
  Bench stream(ConsoleForm::kStream, 80);
  stream.print.text(std::string("a\0b\tc", 5), Follow::kJoin);
  EXPECT_EQ(stream.fake.console, "ab\tc");
  EXPECT_EQ(stream.writer.column(), 10);

  Bench screen(ConsoleForm::kScreen, 80);
  screen.print.text(std::string("a\0b\tc", 5), Follow::kJoin);
  EXPECT_EQ(screen.fake.console, "a b     c") << "NUL drawn as a blank cell, TAB as blanks";
  EXPECT_EQ(screen.writer.column(), 10);
}

// An empty joined item causes no write at all, not even one of zero bytes, and leaves the column
// alone. With kEnd an empty item still ends the line, here with one line end because P = 3 is
// within the width.
TEST(PrintStatementsTest, EmptyItemWritesNothing) {
  Bench b(ConsoleForm::kStream, 80);
  b.print.text("abc", Follow::kJoin);
  b.print.text("", Follow::kJoin);
  EXPECT_EQ(b.fake.console_writes.size(), 1u);
  EXPECT_EQ(b.writer.column(), 4);
  b.print.text("", Follow::kEnd);
  EXPECT_EQ(b.fake.console, "abc\r\n");
}

// A channel line has no width: 300 characters go out unbroken, and NUL, 0x1A, TAB and a lone
// carriage return reach the file as they are. The console keeps its position of 70 meanwhile, so
// the "!" printed later continues the same line.
TEST(PrintStatementsTest, ChannelLineIsNeverBrokenAndTheConsoleIsTheTargetAfterIt) {
  Bench b(ConsoleForm::kStream, 80);
  b.print.text(repeat('c', 70), Follow::kJoin);
  b.channels.open("mylog.txt", 1, kDefaultRecordLength, kModeAppend);
  b.print.select_channel(1);
  b.print.text(repeat('L', 300), Follow::kJoin);
  b.print.integer(-7, Follow::kJoin);
  b.print.text(std::string("\0\x1A\t\r", 4), Follow::kEnd);
  EXPECT_EQ(b.fake.console, repeat('c', 70)) << "nothing of the channel line on the console";

  // No call switches back to the console: the kEnd item above ended the channel line, and the
  // selection with it.
  b.print.text("!", Follow::kEnd);
  EXPECT_EQ(b.fake.console, repeat('c', 70) + "!\r\n");

  // The file is compared only after the close, because printed text may still be in the channel's
  // buffer until then.
  b.channels.close(1);
  EXPECT_EQ(b.fake.files.at("C:\\WORK\\MYLOG.TXT").content,
            repeat('L', 300) + "-7 " + std::string("\0\x1A\t\r", 4) + "\r\n");
}

// Channel 1 was never opened, so selecting it raises 52. The error must come before the target
// changes, or the next item would go to a channel that is not open.
TEST(PrintStatementsTest, RefusedSelectionLeavesTheConsoleTheTarget) {
  Bench b(ConsoleForm::kStream, 80);
  EXPECT_EQ(raised([&] { b.print.select_channel(1); }), 52);
  b.print.text("x", Follow::kEnd);
  EXPECT_EQ(b.fake.console, "x\r\n");
}

}  // namespace
}  // namespace kestrin
