// The lookup step: the user name of the node from its record.
#include "logic/lookup_step.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_host.h"
#include "logic/program_flow.h"
#include "run_helpers.h"

namespace kestrin {
namespace {

using test_support::count_calls;
using test_support::raised;
using test_support::record;
using test_support::report;
using test_support::run_on;

// The fake keys its files by full upper-case path, so the setting "messages" has to resolve to
// this path before the content stored here is found.
const std::string kMessages = "C:\\WORK\\MESSAGES";

// Records 0 to count - 1, record k naming "User k".
std::string records(int count) {
  std::string out;
  // A record is 128 characters, so record k starts at k * 128 and node k needs the first (k + 1) *
  // 128 characters of the file.
  for (int k = 0; k < count; ++k) out += record("User " + std::to_string(k));
  return out;
}

// `content` with a 0x1A at `position`.
std::string with_end_mark(std::string content, std::size_t position) {
  // One character is overwritten, not inserted, so the length and the later records stay where
  // they were; `position` must lie inside `content`.
  content[position] = '\x1A';
  return content;
}

// The fake and a run-time over it, with the settings that the step reads.
struct Lookup {
  explicit Lookup(int node, std::string name = "messages") {
    settings.message_file_name = std::move(name);
    settings.node_number = static_cast<std::int16_t>(node);
  }

  // Gives nullopt when the step returns normally, otherwise the code of the error it raised.
  std::optional<ErrorCode> run() {
    return raised([&] { lookup_step(runtime, settings); });
  }

  // Declared before `runtime`, which is built from it: members are initialised in the order of
  // their declaration.
  host::FakeHost fake;
  Runtime runtime{fake, classify_console(fake)};
  Settings settings;
};

// The step reads the records before the node's one too, and the host delivers them in blocks of
// 512. Node 3 needs 4 * 128 = 512 characters and so one host read, node 4 needs 640 and so two,
// node 8 needs 1152 and so three. Records after the node's own do not add a read.
TEST(LookupStepTest, ReadsUpToTheNodesRecord) {
  const struct {
    int node;
    std::string content;
    int host_reads;
  } cases[] = {
      {0, records(1), 1},
      {1, records(2), 1},
      {3, records(4), 1},
      {3, records(4) + "\x1A" + records(6), 1},  // nothing beyond the first 512 is read
      {4, records(5), 2},
      {7, records(8), 2},
      {8, records(9), 3},
      {9, records(10), 3},
      {9, records(12), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("node " + std::to_string(c.node) + ", " + std::to_string(c.content.size()) +
                 " characters");
    Lookup l(c.node);
    l.fake.files[kMessages].content = c.content;
    EXPECT_EQ(l.run(), std::nullopt);
    // The name is the first 31 of the record's 128 characters, with its padding kept.
    EXPECT_EQ(l.settings.user_name, record("User " + std::to_string(c.node)).substr(0, 31));
    EXPECT_EQ(count_calls(l.fake, "read"), c.host_reads);
    EXPECT_FALSE(l.runtime.channels.is_open(1));
    EXPECT_EQ(l.fake.open_handles(), 0);
    EXPECT_EQ(l.fake.console, "");
  }
}

TEST(LookupStepTest, UserNameIsTakenExactlyAsStored) {
  // The explicit length 10 carries the string past its zero byte; 10 + 21 blanks make the 31
  // characters of the name, and 97 zero bytes below fill the record to 128.
  const std::string name = std::string("A\r\nB\0C\x1B[2J", 10) + std::string(21, ' ');
  Lookup l(1);
  l.fake.files[kMessages].content = records(1) + name + std::string(97, '\0');
  EXPECT_EQ(l.run(), std::nullopt);
  EXPECT_EQ(l.settings.user_name, name);
  EXPECT_EQ(l.settings.user_name.size(), 31u);
}

// Node n needs (n + 1) * 128 characters before the end of the file or a 0x1A. Node 1 with 255
// lacks one of its 256; a 0x1A at 100 ends the file inside record 0, although node 2's record is
// physically there.
TEST(LookupStepTest, FileTooShortForTheNode) {
  const struct {
    const char* what;
    int node;
    std::string content;
  } cases[] = {
      {"one character short", 1, records(2).substr(0, 255)},
      {"0x1A in record 0 of node 2", 2, with_end_mark(records(3), 100)},
      {"empty", 0, ""},
      {"node 9 of 9 records", 9, records(9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lookup l(c.node);
    l.fake.files[kMessages].content = c.content;
    EXPECT_EQ(l.run(), error::kInputPastEnd);
    EXPECT_EQ(l.runtime.failure_point, FailurePoint::kReadBlock);
    // The name is set after a complete read, so a failed one leaves it as it was.
    EXPECT_EQ(l.settings.user_name, "");
    EXPECT_TRUE(l.runtime.channels.is_open(1)) << "left for program end to close";
  }
}

// Both ends of the channel's life: a failed open leaves nothing behind, and a failed close still
// releases channel and handle. That differs from a failed read, after which the channel stays
// open.
TEST(LookupStepTest, OpenAndCloseErrors) {
  const struct {
    std::string name;
    host::Codes open_error, close_error;
    int error;
    FailurePoint point;
  } cases[] = {
      {"missing", {}, {}, 53, FailurePoint::kOpenMessageFile},
      {"\\NOPE\\MESSAGES", {}, {}, 76, FailurePoint::kOpenMessageFile},
      {"", {}, {}, 52, FailurePoint::kOpenMessageFile},
      {"MESS*", {}, {}, 64, FailurePoint::kOpenMessageFile},
      {".MESSAGES", {}, {}, 64, FailurePoint::kOpenMessageFile},
      {"B:MESSAGES", {}, {}, 68, FailurePoint::kOpenMessageFile},
      {"messages", {5, 32}, {}, 70, FailurePoint::kOpenMessageFile},
      {"messages", {5, 5}, {}, 75, FailurePoint::kOpenMessageFile},
      {"messages", {}, {5, 5}, 75, FailurePoint::kCloseMessageFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    Lookup l(1, c.name);
    l.fake.files[kMessages].content = records(2);
    l.fake.files[kMessages].open_error = c.open_error;
    l.fake.files[kMessages].close_error = c.close_error;
    EXPECT_EQ(l.run(), c.error);
    EXPECT_EQ(l.runtime.failure_point, c.point);
    EXPECT_FALSE(l.runtime.channels.is_open(1));
    EXPECT_EQ(l.fake.open_handles(), 0);
  }
}

TEST(LookupStepTest, NameWithTheBlankOfTheCutOpensTheSameFile) {
  Lookup l(0, "NODES.DAT ");
  l.fake.files["C:\\WORK\\NODES.DAT"].content = records(1);
  EXPECT_EQ(l.run(), std::nullopt);
  // The blank is gone from the path that the host is asked for, so "NODES.DAT " and "NODES.DAT"
  // are one file.
  EXPECT_EQ(l.fake.calls.front(), "open C:\\WORK\\NODES.DAT");
}

// Here the error travels through the whole program: the settings lines are already on the console,
// the report follows them, and the exit status is the error number.
TEST(LookupStepTest, FailuresInTheWholeFlow) {
  const std::string settings_lines =
      "Using MESSAGE file messages\r\nUsing OUTPUT file  mylog.txt\r\nTo process node 1 \r\n";

  host::FakeHost missing;
  const auto not_found = run_on(missing, run_program_flow);
  EXPECT_EQ(not_found.console,
            settings_lines + report("File not found", FailurePoint::kOpenMessageFile));
  EXPECT_EQ(not_found.status, 53);
  EXPECT_EQ(missing.files.count("C:\\WORK\\MYLOG.TXT"), 0u) << "the log is not touched";

  host::FakeHost short_file;
  // One record is 128 characters, while the default node 1 needs 256.
  short_file.files[kMessages].content = records(1);
  const auto past_end = run_on(short_file, run_program_flow);
  EXPECT_EQ(past_end.console,
            settings_lines + report("Input past end of file", FailurePoint::kReadBlock));
  EXPECT_EQ(past_end.status, 62);
  EXPECT_EQ(short_file.open_handles(), 0) << "close all closed the message file";
  EXPECT_EQ(short_file.files.count("C:\\WORK\\MYLOG.TXT"), 0u);
}

}  // namespace
}  // namespace kestrin
