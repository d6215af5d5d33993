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
  const int status = explain(fake, tail.size());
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
    fake.typed_tail = c.typed;
    const Explained out = explain_on(fake, c.tail);
    EXPECT_NE(out.text.find(c.told), std::string::npos) << out.text;
    if (c.absent != nullptr) {
      EXPECT_EQ(out.text.find(c.absent), std::string::npos) << out.text;
    }
  }
}

TEST(ExplainTrapsTest, NoLineOfTheExplanationEndsInABlankItAdds) {
  // The run's own "To process node 3 " keeps its blank, as the run prints it;
  // the empty line before a report gets no indent.
  host::FakeHost fake;
  fake.typed_tail = true;
  const Explained out = explain_on(fake, "/N3 /M\"NODES.DAT\"");
  EXPECT_EQ(out.status, 64);
  EXPECT_NE(out.text.find("  To process node 3 \n\n  Bad file name"), std::string::npos)
      << out.text;
  EXPECT_EQ(out.text.find("  \n"), std::string::npos) << out.text;
}

}  // namespace
}  // namespace kestrin
