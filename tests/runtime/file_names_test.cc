// File names: device names, canonical names, and what refuses a name.
#include "runtime/file_names.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"
#include "host/dos/short_name.h"
#include "run_helpers.h"

namespace kestrin {
namespace {

using test_support::raised;

// The fake's current drive is C with \WORK as its current directory; this
// adds drive A, with \DATA as its current one.
void add_drive_a(host::FakeHost& fake) { fake.other_drives['A'] = {"DATA"}; }

// The last component of a canonical name.
std::string last_component(const std::string& name) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole name comes
  // back. A name that ends in a separator, such as "C:\WORK\", gives an empty string, which is
  // what the rows with an empty `designates` expect.
  return name.substr(name.find_last_of("\\/") + 1);
}

// A trailing blank counts as a character of the 8.3 form. In "NODES " it fits the base and stays;
// in "MESSAGES " it is the ninth character and moves into the extension, giving "MESSAGES. "; in
// "MYLOG.TXT " it is the fourth of the extension and is cut. A long name without a dot is split
// the same way: "ABCDEFGHIJKLMN" keeps eight characters, then three.
TEST(CanonicalNameTest, Examples) {
  const struct {
    std::string given;
    std::string canonical;
    // The same cuts and the same directory as `canonical`, but with the letters in the case they
    // were given in. The byte 0xE9 is left as it is in both; only the t between two of them
    // changes case.
    std::string spelling;
    std::string designates;  // the 8.3 file it opens, blanks set aside
  } cases[] = {
      {"messages", "C:\\WORK\\MESSAGES", "C:\\WORK\\messages", "MESSAGES"},
      {"mylog.txt", "C:\\WORK\\MYLOG.TXT", "C:\\WORK\\mylog.txt", "MYLOG.TXT"},
      {"MYLOG.TXT ", "C:\\WORK\\MYLOG.TXT", "C:\\WORK\\MYLOG.TXT", "MYLOG.TXT"},
      {"NODES.DAT ", "C:\\WORK\\NODES.DAT", "C:\\WORK\\NODES.DAT", "NODES.DAT"},
      {"NODES ", "C:\\WORK\\NODES ", "C:\\WORK\\NODES ", "NODES"},
      {"MESSAGES ", "C:\\WORK\\MESSAGES. ", "C:\\WORK\\MESSAGES. ", "MESSAGES"},
      {"Messages ", "C:\\WORK\\MESSAGES. ", "C:\\WORK\\Messages. ", "MESSAGES"},
      {"ABCDEFGHIJKLMN", "C:\\WORK\\ABCDEFGH.IJK", "C:\\WORK\\ABCDEFGH.IJK", "ABCDEFGH.IJK"},
      {"abcdefghijklmn", "C:\\WORK\\ABCDEFGH.IJK", "C:\\WORK\\abcdefgh.ijk", "ABCDEFGH.IJK"},
      {"A.TEXT", "C:\\WORK\\A.TEX", "C:\\WORK\\A.TEX", "A.TEX"},
      {"A:DATA.TXT", "A:\\DATA\\DATA.TXT", "A:\\DATA\\DATA.TXT", "DATA.TXT"},
      {"a:data.txt", "A:\\DATA\\DATA.TXT", "A:\\DATA\\data.txt", "DATA.TXT"},
      {"..\\LOG", "C:\\LOG", "C:\\LOG", "LOG"},
      {"SUB\\..\\MESSAGES", "C:\\WORK\\MESSAGES", "C:\\WORK\\MESSAGES", "MESSAGES"},
      {"x", "C:\\WORK\\X", "C:\\WORK\\x", "X"},
      {"X\\.\\Y", "C:\\WORK\\X\\Y", "C:\\WORK\\X\\Y", "Y"},
      {"SUB\\..", "C:\\WORK\\", "C:\\WORK\\", ""},
      {"SUB\\.", "C:\\WORK\\SUB\\", "C:\\WORK\\SUB\\", ""},
      {"\\ROOT.TXT", "C:\\ROOT.TXT", "C:\\ROOT.TXT", "ROOT.TXT"},
      {"sub/x.txt", "C:\\WORK\\SUB/X.TXT", "C:\\WORK\\sub/x.txt", "X.TXT"},
      {"/etc/x", "C:/ETC/X", "C:/etc/x", "X"},
      {"c:x", "C:\\WORK\\X", "C:\\WORK\\x", "X"},
      {"Q:\\X", "Q:\\X", "Q:\\X", "X"},  // an absolute name needs no current directory
      {"A B", "C:\\WORK\\A B", "C:\\WORK\\A B", "A B"},
      {"KYBD", "C:\\WORK\\KYBD", "C:\\WORK\\KYBD", "KYBD"},
      {"lpt1", "C:\\WORK\\LPT1", "C:\\WORK\\lpt1", "LPT1"},
      {"\xE9t\xE9", "C:\\WORK\\\xE9T\xE9", "C:\\WORK\\\xE9t\xE9", "\xE9T\xE9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("given \"" + c.given + "\"");
    host::FakeHost fake;
    add_drive_a(fake);
    const CanonicalName name = canonical_name(c.given, fake);
    EXPECT_EQ(name.text, c.canonical);
    EXPECT_EQ(name.spelling, c.spelling);
    EXPECT_FALSE(name.wildcard);
    // Compares by file rather than by text, so "MESSAGES. " and "MESSAGES" must count as one name
    // although the canonical texts differ by a dot and a blank.
    EXPECT_TRUE(host::same_short_name(last_component(name.text), c.designates));
    EXPECT_TRUE(fake.calls.empty()) << "naming opens nothing";
  }
}

TEST(CanonicalNameTest, RootDirectoryGetsASingleSeparator) {
  host::FakeHost fake;
  // No components means the root. The separator after the drive is then also the one before the
  // name, and joining the parts blindly would give "C:\\MESSAGES" with two of them.
  fake.cwd = {};
  EXPECT_EQ(canonical_name("messages", fake).text, "C:\\MESSAGES");
}

// A directory of the current directory is one component whatever it holds:
// a ".." takes it back whole, and the separators tell the host where each
// component ends.
TEST(CanonicalNameTest, CurrentDirectoryComponentsStayWhole) {
  // In "C:\a\b\X" the separator at 4 belongs to the directory's own name and the one at 6 ends it,
  // so 6 alone is marked. The root's separator at 2 is not listed. When no component of the
  // current directory holds a separator, the list stays empty, because the text can then be split
  // without help.
  const struct {
    host::DirectoryPath cwd;
    std::string given;
    std::string canonical;                // empty: refused with error 64
    std::vector<std::size_t> separators;  // in `canonical`, where they must be marked
  } cases[] = {
      {{"a\\b"}, "..\\X", "C:\\X", {}},
      {{"a\\b"}, "X", "C:\\a\\b\\X", {6}},
      {{"a\\b"}, "..\\..\\X", "", {}},
      {{"p", "a\\b"}, "..\\X", "C:\\p\\X", {4}},
      {{"a\\b"}, "X\\SUB\\\\..\\MESSAGES", "C:\\a\\b\\X\\SUB\\MESSAGES", {6, 8, 12}},
      {{"..\\..", "w"}, "..\\OUTSIDE", "C:\\..\\..\\OUTSIDE", {8}},
      {{"..\\..", "w"}, "..\\..\\OUTSIDE", "C:\\OUTSIDE", {}},
      {{"..\\..", "w"}, "..\\..\\..\\OUTSIDE", "", {}},
      {{"x\\"}, "..", "C:\\", {}},
      {{"WORK"}, "X\\SUB\\\\..\\MESSAGES", "C:\\WORK\\X\\SUB\\MESSAGES", {}},
      {{"WORK"}, "X/SUB\\.", "C:\\WORK\\X/SUB\\", {}},
      {{"WORK"}, "SUB\\..", "C:\\WORK\\", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("given \"" + c.given + "\" in " + std::to_string(c.cwd.size()) + " components");
    host::FakeHost fake;
    fake.cwd = c.cwd;
    if (c.canonical.empty()) {
      // With {"a\b"} the first ".." uses up the one component and the second has nothing left to
      // take back, so the name is refused instead of stopping at the root.
      EXPECT_EQ(raised([&] { canonical_name(c.given, fake); }), error::kBadFileName);
      continue;
    }
    const CanonicalName name = canonical_name(c.given, fake);
    EXPECT_EQ(name.text, c.canonical);
    EXPECT_EQ(name.separators, c.separators);
  }
}

TEST(CanonicalNameTest, RefusedNames) {
  // "ABCDEFGHI.TXT" is refused because its base has nine characters before a dot, whereas a long
  // name without a dot is cut. The length 3 is given for "A\0B" because the constructor would
  // otherwise stop at the zero byte.
  std::vector<std::string> refused = {
      "C:\\..\\X",   "..\\..\\X", "\\..",          ".HIDDEN",
      "X\\.PROFILE", "A.B.C",     "ABCDEFGHI.TXT", std::string("A\0B", 3),
  };
  // Third place, so that a colon is not taken for the drive's.
  for (const char c : std::string("\"+,:;<=>[]|")) refused.push_back(std::string("AB") + c + "C");
  // Starts at 1 because the zero byte is already in the list above. The character again stands in
  // third place, so nothing but the character itself can cause the refusal.
  for (int c = 1; c < 0x20; ++c) refused.push_back(std::string("AB") + static_cast<char>(c) + "C");
  for (const std::string& given : refused) {
    SCOPED_TRACE("given \"" + given + "\" (" + std::to_string(given.size()) + " bytes)");
    host::FakeHost fake;
    add_drive_a(fake);
    EXPECT_EQ(raised([&] { canonical_name(given, fake); }), error::kBadFileName);
  }
}

// The limit applies to the canonical name, directory included, and 128 itself is still allowed.
TEST(CanonicalNameTest, AtMost128Characters) {
  // "C:\WORK\" and 13 components of nine characters: 125 characters so far.
  std::string given;
  for (int i = 0; i < 13; ++i) given += "ABCDEFGH\\";
  host::FakeHost fake;
  EXPECT_EQ(canonical_name(given + "ABC", fake).text.size(), 128u);
  EXPECT_EQ(raised([&] { canonical_name(given + "ABCD", fake); }), error::kBadFileName);
  // The 130 letters shrink to "AAAAAAAA.AAA", so the canonical name has 8 + 12 = 20 characters.
  // The length must therefore be checked after the cut, not on the given name.
  EXPECT_EQ(raised([&] { canonical_name(std::string(130, 'A'), fake); }), std::nullopt)
      << "a long given name that is cut to 8.3 is no long canonical name";
  // Separators are not shortened by the 8.3 cut, so this name is still too long.
  EXPECT_EQ(raised([&] { canonical_name(std::string(130, '\\'), fake); }), error::kBadFileName);
}

TEST(CanonicalNameTest, UnknownDriveWithARelativeName) {
  // A relative name needs the current directory of its drive, and the fake has none for B. "B:"
  // alone is relative too. An absolute name on an unknown drive passes, as "Q:\X" does in the
  // examples.
  for (const std::string given : {"B:X", "b:x.txt", "B:"}) {
    SCOPED_TRACE(given);
    host::FakeHost fake;
    add_drive_a(fake);
    EXPECT_EQ(raised([&] { canonical_name(given, fake); }), error::kDeviceUnavailable);
  }
}

// The mark describes the finished name, so it has to be worked out after the 8.3 cut and after
// each ".." has taken its component back.
TEST(CanonicalNameTest, WildcardMark) {
  host::FakeHost fake;
  EXPECT_TRUE(canonical_name("*.TXT", fake).wildcard);
  EXPECT_TRUE(canonical_name("A?B", fake).wildcard);
  EXPECT_TRUE(canonical_name("D*\\X", fake).wildcard);
  EXPECT_FALSE(canonical_name("AB", fake).wildcard);
  // A wildcard that the 8.3 cut drops is not in the name.
  EXPECT_FALSE(canonical_name("LOG.TXT?", fake).wildcard);
  // The question mark is the twelfth character, one past the eleven that the base and extension
  // can hold.
  EXPECT_FALSE(canonical_name("ABCDEFGHIJK?", fake).wildcard);
  // The component with the wildcard is itself taken back by the "..", and nothing of it remains.
  EXPECT_FALSE(canonical_name("?.\\..", fake).wildcard);
  // A ".." that goes back into the current directory leaves what follows it
  // in the name.
  fake.cwd = {"A", "B", "C"};
  EXPECT_TRUE(canonical_name("..\\..\\..\\?", fake).wildcard);
  EXPECT_TRUE(canonical_name("..\\X*", fake).wildcard);
  // The current directory is the host's, wildcard or not.
  fake.cwd = {"WHAT?"};
  // Here the canonical name does contain a question mark, but it comes from the directory, so
  // searching the finished text for wildcards would give the wrong answer.
  EXPECT_FALSE(canonical_name("LOG", fake).wildcard);
  EXPECT_TRUE(canonical_name("L*G", fake).wildcard);
}

// Four known letters in either case and then a colon make a device; what follows the colon becomes
// the options unchanged. An empty `code` in the table means that the name is no device, as for
// "KYB:" and "KYBDX:", whose colons stand in the fourth and sixth places.
TEST(DeviceNameTest, NeedsTheColonAtTheFifthCharacter) {
  const struct {
    std::string given;
    std::optional<std::int8_t> code;
    std::string options;
  } cases[] = {
      {"KYBD:", device_code::kKeyboard, ""},
      {"kybd:", device_code::kKeyboard, ""},
      {"Scrn:", device_code::kScreen, ""},
      {"CONS:", device_code::kConsole, ""},
      {"COM1:9600,N,8,1", device_code::kCom1, "9600,N,8,1"},
      {"com2:", device_code::kCom2, ""},
      {"LPT1:", device_code::kLpt1, ""},
      {"LPT2:", device_code::kLpt2, ""},
      {"LPT3:x", device_code::kLpt3, "x"},
      {"PIPE:", device_code::kPipe, ""},
      {"KYBD", std::nullopt, ""},
      {"KYB:", std::nullopt, ""},
      {"KYBDX:", std::nullopt, ""},
      {"COM3:", std::nullopt, ""},
      {"LPT1.TXT", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::optional<DeviceName> device = device_name(c.given);
    // Must stop the test on a mismatch, since the comparisons below dereference both optionals.
    ASSERT_EQ(device.has_value(), c.code.has_value());
    if (device) {
      EXPECT_EQ(device->code, *c.code);
      EXPECT_EQ(device->options, c.options);
    }
  }
}

// The device test comes first and everything else goes on to the canonical name. "KYBDX:"
// therefore fails as a file name, because its colon is not the drive's.
TEST(ClassifyNameTest, DeviceOrFile) {
  host::FakeHost fake;
  EXPECT_TRUE(std::holds_alternative<DeviceName>(classify_name("kybd:", fake)));
  const auto file = classify_name("KYBD", fake);
  // Stops here if the variant holds a device, as std::get would throw on the wrong alternative.
  ASSERT_TRUE(std::holds_alternative<CanonicalName>(file));
  EXPECT_EQ(std::get<CanonicalName>(file).text, "C:\\WORK\\KYBD");
  EXPECT_EQ(raised([&] { classify_name("KYBDX:", fake); }), error::kBadFileName);
}

}  // namespace
}  // namespace kestrin
