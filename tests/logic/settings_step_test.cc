// The settings step: every command tail row, its edge cases, and the lines.
#include "logic/settings_step.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_host.h"
#include "run_helpers.h"

namespace kestrin {
namespace {

using test_support::address_of;
using test_support::run_on;

// What the settings step left, read back after the run.
std::optional<Settings> settled;

// run_on takes a function of the run-time alone, so the settings leave through `settled`. If the
// step raises an error the assignment is not reached and `settled` stays empty.
void settings_only(Runtime& runtime) {
  Settings settings;
  settings_step(runtime, settings);
  settled = settings;
}

// The three lines as the stream form writes them when each fits.
std::string lines(const std::string& message, const std::string& output, char node) {
  // The number is followed by a blank before the line end, and `node` is one digit character.
  return "Using MESSAGE file " + message + "\r\nUsing OUTPUT file  " + output +
         "\r\nTo process node " + node + " \r\n";
}

TEST(SettingsStepTest, CommandTails) {
  // The text before each file name is 19 characters, so a name of 61 just fills 80 columns; one of
  // 62 would make 81 and moves to a line of its own.
  const std::string name61(61, 'N');
  const std::string name62(62, 'N');
  const std::string type_mismatch = "\r\nType mismatch in line 0 of module KESTRIN  at address " +
                                    address_of(FailurePoint::kConvertNodeCharacter) + "\r\n";
  // A name starts right after the first "/M" or "/O" and runs through the first blank, which it
  // keeps; other switches do not end it. So "/OX/MY /N2" gives the output "X/MY " and the message
  // "Y ". The node is the single character after the first "/N": "/N12" gives 1, a character that
  // is no digit gives 0, and without "/N" the node is 1. "/MC:/NODES" therefore also sets node 0,
  // from the "O" after "/N".
  const struct {
    std::string tail;  // as the host passes it, before normalisation
    int node;
    std::string message, output;
    std::string console;  // empty: the three lines of the settings above
    int status = 0;
  } cases[] = {
      {"/MC:/NODES", 0, "C:/NODES", "mylog.txt", ""},
      {"/OLOG.TXT/N4", 4, "messages", "LOG.TXT/N4", ""},
      {"/N3 /N5", 3, "messages", "mylog.txt", ""},
      {"/N12", 1, "messages", "mylog.txt", ""},
      {"/N 5", 0, "messages", "mylog.txt", ""},
      {"", 1, "messages", "mylog.txt",
       "Using MESSAGE file messages\r\nUsing OUTPUT file  mylog.txt\r\nTo process node 1 \r\n"},
      {"    ", 1, "messages", "mylog.txt", ""},
      {"/n3 /mnodes.dat /olog.txt", 3, "NODES.DAT ", "LOG.TXT",
       "Using MESSAGE file NODES.DAT \r\nUsing OUTPUT file  LOG.TXT\r\nTo process node 3 \r\n"},
      {"/N9", 9, "messages", "mylog.txt", ""},
      {"/N0", 0, "messages", "mylog.txt", ""},
      {"/N", 0, "messages", "mylog.txt", ""},
      {"/NA", 0, "messages", "mylog.txt", ""},
      {"/N-", 0, "messages", "mylog.txt", ""},
      {"/N.", 0, "messages", "mylog.txt", ""},
      {"/N&", 0, "messages", "mylog.txt", ""},
      {"/N#", 0, "messages", "mylog.txt", ""},
      {"/N\t", 0, "messages", "mylog.txt", ""},
      {"/M", 1, "", "mylog.txt",
       "Using MESSAGE file \r\nUsing OUTPUT file  mylog.txt\r\nTo process node 1 \r\n"},
      {"/M NAME", 1, " ", "mylog.txt", ""},
      {"/MNAME   ", 1, "NAME ", "mylog.txt", ""},
      {"/MA/OB", 1, "A/OB", "B", ""},
      {"/OX/MY /N2", 2, "Y ", "X/MY ", ""},
      {"\t/N3", 3, "messages", "mylog.txt", ""},
      {"/M\xE9t\x80", 1, "\xE9T\x80", "mylog.txt", ""},
      {"/O" + name61, 1, "messages", name61, ""},
      {"/O" + name62, 1, "messages", name62,
       "Using MESSAGE file messages\r\nUsing OUTPUT file  \r\n" + name62 +
           "\r\nTo process node 1 \r\n"},
      // A "%" after "/N" ends the step before any line is written.
      {"/N%", 0, "", "", type_mismatch, 13},
      {"/m/n% /ox", 0, "", "", type_mismatch, 13},
      {"/N%5", 0, "", "", type_mismatch, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tail \"" + c.tail + "\"");
    host::FakeHost fake;
    fake.tail = c.tail;
    // The variable outlives a case, so an old value would hide a step that ended early.
    settled.reset();
    const auto outcome = run_on(fake, settings_only);
    EXPECT_TRUE(fake.calls.empty()) << "the step touches no file";
    EXPECT_EQ(outcome.status, c.status);
    // After an error there are no settings to compare; the console holds the report and none of
    // the three lines.
    if (c.status != 0) {
      EXPECT_EQ(outcome.console, c.console);
      EXPECT_FALSE(settled.has_value());
      continue;
    }
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(settled->node_number, c.node);
    EXPECT_EQ(settled->message_file_name, c.message);
    EXPECT_EQ(settled->output_file_name, c.output);
    EXPECT_EQ(settled->user_name, "");
    if (c.console.empty()) {
      // lines() puts each name on the line of its text, which holds up to 61 characters; a longer
      // name needs its console text spelled out in the row.
      if (c.message.size() <= 61 && c.output.size() <= 61) {
        // Works because a node is a single digit, 0 to 9.
        EXPECT_EQ(outcome.console, lines(c.message, c.output, static_cast<char>('0' + c.node)));
      }
    } else {
      EXPECT_EQ(outcome.console, c.console);
    }
  }
}

// The 19 characters of text and 25 of name make 44. That would fit in 80 columns but passes 40, so
// the name moves to the next line, while the message line with 19 + 8 = 27 stays whole.
TEST(SettingsStepTest, LinesOnANarrowScreen) {
  host::FakeHost fake;
  fake.stdout_terminal = true;
  fake.columns = 40;
  fake.tail = "/O" + std::string(25, 'L');
  run_on(fake, settings_only);
  EXPECT_EQ(fake.console, "Using MESSAGE file messages\r\nUsing OUTPUT file  \r\n" +
                              std::string(25, 'L') + "\r\nTo process node 1 \r\n");
}

}  // namespace
}  // namespace kestrin
