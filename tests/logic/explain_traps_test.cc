// The dry run's traps over the fake host: each warning stands where its
// mistake does, with advice in the words of the caller's own shell.
#include "logic/explain_traps.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"
#include "logic/explain.h"
#include "run_helpers.h"

namespace kestrin {
namespace {

using test_support::record;

const std::string kMessages = "C:\\WORK\\MESSAGES";

// The explanation of a dry run of `tail` over `fake`, and its status.
struct Explained {
  int status = 0;
  std::string text;
};
Explained explain_on(host::FakeHost& fake, const std::string& tail) {
  fake.tail = tail;
  const int status = explain(fake, fake.inspector, tail.size());
  return {status, fake.console};
}

std::string board() {
  std::string nodes;
  for (const char* name : {"Sysop", "Ada", "Grace", "Alan"}) nodes += record(name);
  return nodes;
}

TEST(ExplainTrapsTest, AdviceIsInTheWordsOfTheShellThatPassedTheTail) {
  const struct {
    const char* tail;
    bool typed;          // as cmd passes it, rather than a POSIX shell's arguments
    const char* told;    // in the explanation
    const char* absent;  // not in it; nullptr: nothing to look for
  } cases[] = {
      {"/N3 /M\"NODES.DAT\"", true, "Type /MNODES.DAT with no quotes.", "'/M"},
      {"/N3 /M\"NODES.DAT\"", false, "Type '/MNODES.DAT'.", "with no quotes"},
      // cmd leaves backslashes alone: C:NAME is a name in C:'s current directory.
      {"/N3 /MC:NODES.DAT", true, "Exit status 53", "names a drive but no directory"},
      {"/N3 /MC:NODES.DAT", false, "names a drive but no directory", nullptr},
      {"/N%1", true, "cmd replaces it only\n  in a batch file", "$1"},
      {"/N%1", false, "in a shell script use $1, as in /N$1.", "cmd"},
      {"/N3 /M%BBS%\\NODES.DAT", true, "a variable that is not set as typed (set BBS=... first)",
       "$BBS"},
      {"/N", true, "(/N%1, /N%NODE%)", "$NODE"},
      {"/N", false, "(/N$NODE)", "%NODE%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tail) + (c.typed ? " in cmd" : " from a POSIX shell"));
    host::FakeHost fake;
    fake.files[kMessages].content = board();
    fake.inspector.typed_tail = c.typed;
    const Explained out = explain_on(fake, c.tail);
    EXPECT_NE(out.text.find(c.told), std::string::npos) << out.text;
    if (c.absent != nullptr) {
      EXPECT_EQ(out.text.find(c.absent), std::string::npos) << out.text;
    }
  }
}

TEST(ExplainTrapsTest, EachTrapIsToldAtItsEdgeAndNotPastIt) {
  const std::string nodes = board();  // nodes 0 to 3
  const struct {
    std::string tail;
    std::string messages;
    const char* told;    // nullptr: no warning at all
    const char* absent;  // not in it; nullptr: nothing to look for
  } cases[] = {
      {"/M%A%", nodes, "%A% is a batch file's parameter", nullptr},
      {"/M%A%", nodes, "use $A, as in /M$A.", "$%"},
      {"/M%%X", nodes, nullptr, nullptr},
      {"/M%BBS%\\NODES.DAT", nodes, "use $BBS, as in /M$BBS\\NODES.DAT.", nullptr},
      {"/N 3", nodes,
       "/N 3 is node 0, the sysop's record; the digit\n  must follow /N with no "
       "blank: type /N3.",
       nullptr},
      {"/NA", nodes, "no digit after /N: /NA is node 0", nullptr},
      {"-N3", nodes, "(this run is node 1): type /N3.", nullptr},
      {"/N2 -MNODES.DAT", nodes, "passes over it: type /MNODES.DAT.", "(this run is node"},
      {"/M/OLOG", nodes, "/O inside the file name /OLOG is read as a switch too", nullptr},
      {"/MC:X", nodes, "C:X names a drive but no directory", nullptr},
      // DOS passed 126 characters: a tail of exactly that many is whole.
      {"/N1 /M" + std::string(120, 'X'), nodes, nullptr, nullptr},
      {"/N1 /M" + std::string(121, 'X'), nodes,
       "the arguments make 127 characters; the tail is cut at 126", nullptr},
      {"/N0", nodes.substr(0, 128), nullptr, nullptr},
      {"/N0", nodes.substr(0, 127),
       "node 0 needs 1 record = 128 bytes; the file has 127:\n  it "
       "holds no whole record.",
       nullptr},
      {"/N2", nodes.substr(0, 256),
       "node 2 needs 3 records = 384 bytes; the file has 256:\n  add "
       "the records up to node 2, or use a node the file holds "
       "(0 to 1).",
       nullptr},
      {"/N2", nodes.substr(0, 384), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail + " on " + std::to_string(c.messages.size()) + " characters");
    host::FakeHost fake;
    fake.files[kMessages].content = c.messages;
    const Explained out = explain_on(fake, c.tail);
    if (c.told == nullptr) {
      EXPECT_EQ(out.text.find("Warning: "), std::string::npos) << out.text;
    } else {
      EXPECT_NE(out.text.find(c.told), std::string::npos) << out.text;
    }
    if (c.absent != nullptr) {
      EXPECT_EQ(out.text.find(c.absent), std::string::npos) << out.text;
    }
  }
}

TEST(ExplainTrapsTest, TheMessageFilesShapeCountsOneRecordAsOne) {
  host::FakeHost fake;
  fake.files[kMessages].content = board().substr(0, 128);
  EXPECT_NE(explain_on(fake, "/N0").text.find("  128 characters: 1 whole record of 128\n"),
            std::string::npos)
      << fake.console;
}

TEST(ExplainTrapsTest, HostNamesShowAsUtf8AndNothingElseReachesTheTerminalRaw) {
  const struct {
    std::string bytes;
    bool utf8;
    std::string shown;
  } cases[] = {
      {"/srv/bbs-\xC3\xA9", true, "/srv/bbs-\xC3\xA9"},          // é, as the host names it
      {"/srv/bbs-\xC3\xA9", false, "/srv/bbs-??"},               // a terminal of plain ASCII
      {"/srv/\xE2\x82\xAC", true, "/srv/\xE2\x82\xAC"},          // €: three bytes
      {"/srv/\xF0\x9F\x90\xA6", true, "/srv/\xF0\x9F\x90\xA6"},  // four bytes
      // A C1 control code, a cut sequence and ESC are drawn as CP437 glyphs.
      {"\xC2\x9B", true, "\xE2\x94\xAC\xC2\xA2"},
      {"\xC3", true, "\xE2\x94\x9C"},
      {"\x1B", true, "\xE2\x86\x90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(printable_host_name(c.bytes, c.utf8), c.shown);
  }
}

TEST(ExplainTrapsTest, NoLineOfTheExplanationEndsInABlankItAdds) {
  // The run's own "To process node 3 " keeps its blank, as the run prints it;
  // the empty line before a report gets no indent.
  host::FakeHost fake;
  fake.inspector.typed_tail = true;
  const Explained out = explain_on(fake, "/N3 /M\"NODES.DAT\"");
  EXPECT_EQ(out.status, 64);
  EXPECT_NE(out.text.find("  To process node 3 \n\n  Bad file name"), std::string::npos)
      << out.text;
  EXPECT_EQ(out.text.find("  \n"), std::string::npos) << out.text;
}

}  // namespace
}  // namespace kestrin
