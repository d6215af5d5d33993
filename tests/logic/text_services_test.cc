// The text services: command tail, search, substring and read number.
#include "logic/text_services.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"
#include "run_helpers.h"

namespace kestrin {
namespace {

using test_support::raised;

// Leading blanks are dropped, but a tab stops that and is kept, as are trailing blanks. A carriage
// return or zero byte ends the tail, a to z alone become upper case, and the result holds at most
// 126 characters: 130 go in, 126 come out.
TEST(CommandTailTest, Normalisation) {
  const struct {
    std::string raw;
    std::string tail;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  /n3 /mnodes.dat", "/N3 /MNODES.DAT"},
      {"\t/n3", "\t/N3"},
      {" \t /n3", "\t /N3"},
      {"name   ", "NAME   "},
      {"ab\rcd", "AB"},
      {std::string("ab\0cd", 5), "AB"},
      {"\r/N3", ""},
      {"az AZ 09 {|}~ `@[", "AZ AZ 09 {|}~ `@["},
      {"\xE9\xE0\x80\xFF", "\xE9\xE0\x80\xFF"},
      {std::string(130, 'a'), std::string(126, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("raw \"" + c.raw + "\"");
    host::FakeHost fake;
    fake.tail = c.raw;
    EXPECT_EQ(command_tail(fake), c.tail);
  }
}

// Positions count from 1, and 0 means not found. An empty pattern is found at 1 in "ABC", but in
// an empty text the answer is 0.
TEST(SearchTest, FirstPositionOrZero) {
  const struct {
    std::string text, pattern;
    int position;
  } cases[] = {
      {"", "", 0},          {"", "A", 0},        {"ABC", "", 1},     {"ABCABC", "BC", 2},
      {"ABC", "D", 0},      {"abc", "A", 0},     {"ABC", "ABCD", 0}, {"XYZ", "Z", 3},
      {"/N3 /N5", "/N", 1}, {"A/OB/O", "/O", 2}, {"AAB", "AB", 2},   {"A B", " ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" for \"" + c.pattern + "\"");
    EXPECT_EQ(search(c.text, c.pattern), c.position);
  }
}

// A length beyond the end is clipped: from 4 for 10 in "ABCDE" gives the two characters "DE". A
// start beyond the end gives an empty result.
TEST(SubstringTest, StartLengthAndTheRest) {
  const struct {
    std::string text;
    int start, length;
    std::string result;
  } cases[] = {
      {"ABCDE", 2, 3, "BCD"},
      {"ABCDE", 1, 0, ""},
      {"ABCDE", 6, 1, ""},
      {"ABCDE", 5, 32767, "E"},
      {"ABCDE", 4, 10, "DE"},
      {"ABCDE", 1, 5, "ABCDE"},
      {"", 1, 1, ""},
      {"ABCDE", 100, 32767, ""},
      {std::string("A\0B", 3), 2, 2, std::string("\0B", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" from " + std::to_string(c.start) + " for " +
                 std::to_string(c.length));
    EXPECT_EQ(substring(c.text, c.start, c.length), c.result);
  }
  // The start must be at least 1 and the length at least 0, even when the text is long enough.
  EXPECT_EQ(raised([] { substring("ABC", 0, 1); }), error::kIllegalFunctionCall);
  EXPECT_EQ(raised([] { substring("ABC", 1, -1); }), error::kIllegalFunctionCall);
}

TEST(ReadNumberTest, EverySingleCharacter) {
  EXPECT_EQ(read_number(""), 0.0);
  // All 256 codes are tried: a digit gives its value, "%" is a type mismatch, and everything else,
  // letters and signs included, reads as 0.
  for (int code = 0; code < 256; ++code) {
    const Text text(1, static_cast<char>(code));
    SCOPED_TRACE("character " + std::to_string(code));
    if (code == '%') {
      EXPECT_EQ(raised([&] { read_number(text); }), error::kTypeMismatch);
    } else if (code >= '0' && code <= '9') {
      EXPECT_EQ(read_number(text), code - '0');
    } else {
      EXPECT_EQ(read_number(text), 0.0);
    }
  }
}

}  // namespace
}  // namespace kestrin
