// Program end: the fatal error report, the key prompt, the end sequence, the
// exit status, and the start-up that comes before the flow.
#include "runtime/program_end.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fake_host.h"
#include "run_helpers.h"
#include "runtime/start_up.h"

namespace kestrin {
namespace {

using test_support::address_of;
using test_support::count_calls;
using test_support::report;
using test_support::run_on;

// A DOS code is no run-time error code: whoever raises maps one to the other.
static_assert(!std::is_invocable_v<decltype(raise_run_time_error), host::DosCode>);
// This second assertion keeps the one above meaningful: if raise_run_time_error changed to take
// two arguments, the negative check would still pass, for the wrong reason, and only this one
// would fail.
static_assert(std::is_invocable_v<decltype(raise_run_time_error), ErrorCode>);

// Each failure point with the address that the README and the manual page
// list for it: a sysop looks a report's address up there.
constexpr struct {
  FailurePoint point;
  const char* address;
} kFailurePoints[] = {
    {FailurePoint::kConvertNodeCharacter, "1F4A:0051"},
    {FailurePoint::kOpenMessageFile, "1F4A:00A7"},
    {FailurePoint::kReadBlock, "1F4A:00D3"},
    {FailurePoint::kCloseMessageFile, "1F4A:00F2"},
    {FailurePoint::kOpenLogFile, "1F4A:0149"},
    {FailurePoint::kPrintUserName, "1F4A:0173"},
    {FailurePoint::kPrintFirstBlank, "1F4A:0198"},
    {FailurePoint::kPrintTime, "1F4A:01C1"},
    {FailurePoint::kPrintSecondBlank, "1F4A:01E6"},
    {FailurePoint::kPrintDate, "1F4A:020F"},
    {FailurePoint::kCloseLogFile, "1F4A:0238"},
};

// Flows are plain functions; this is the point that fail_at_point fails at.
FailurePoint point_to_fail = FailurePoint::kNone;

// raise_run_time_error receives only the code, so the address in the report can come only from the
// point that at() recorded just before. The order of the two lines therefore matters.
void fail_at_point(Runtime& runtime) {
  runtime.at(point_to_fail);
  raise_run_time_error(error::kFileNotFound);
}

// The start-up tests expect "x\r\n" at the end of the console. It shows that the flow ran and that
// start-up text came before it.
void print_one_line(Runtime& runtime) { runtime.print.text("x", Follow::kEnd); }

void do_nothing(Runtime&) {}

// Leaves channel 1 open for append with a line in its buffer, then fails.
void fail_with_log_open(Runtime& runtime) {
  // No later at() replaces this point, so the type mismatch and the error from closing the log are
  // both reported at this address.
  runtime.at(FailurePoint::kConvertNodeCharacter);
  // With the fake's drive C and current directory WORK, this name becomes C:\WORK\MYLOG.TXT, the
  // key under which the tests plant their faults.
  runtime.channels.open("mylog.txt", 1, kDefaultRecordLength, kModeAppend);
  runtime.print.select_channel(1);
  // "X" and the line end make 3 characters. They stay in the channel's buffer until close all
  // writes them, which the log shows as "write 5 3".
  runtime.print.text("X", Follow::kEnd);
  raise_run_time_error(error::kTypeMismatch);
}

// Leaves channel 1 open and ends normally.
void end_with_log_open(Runtime& runtime) {
  // Nothing fails inside this flow. The point matters only when the closing that follows the
  // normal end reports an error.
  runtime.at(FailurePoint::kCloseLogFile);
  runtime.channels.open("mylog.txt", 1, kDefaultRecordLength, kModeAppend);
}

// "SSSS:OOOO", four upper-case hexadecimal digits on each side.
bool is_address(const std::string& text) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  if (text.size() != 9 || text[4] != ':') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Index 4 is the colon checked above, so it is skipped. Lower-case digits are refused, because
    // kDigits does not hold them.
    if (i != 4 && kDigits.find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}

// The prompt brings its own line break although the report already ends with one, so an empty line
// separates the two. The break that follows the prompt is a separate write and is not part of this
// string.
const std::string kPrompt = "\r\nHit any key to return to system";

TEST(FatalErrorReportTest, BytesOfTheReport) {
  const std::string address = address_of(FailurePoint::kOpenMessageFile);
  EXPECT_TRUE(is_address(address)) << address;
  // The bytes are spelled out here, with both blanks after KESTRIN, instead of being built by
  // report(). The other tests lean on report(), so this one pins the format independently.
  EXPECT_EQ(fatal_error_report({error::kFileNotFound, MessageKind::kNumbered},
                               FailurePoint::kOpenMessageFile),
            "\r\nFile not found in line 0 of module KESTRIN  at address " + address + "\r\n");
  // Code 200 has no text of its own. It still gets a full report with an address, not an empty
  // message.
  EXPECT_EQ(fatal_error_report({ErrorCode{200}, MessageKind::kNumbered}, FailurePoint::kReadBlock),
            report("Unprintable error", FailurePoint::kReadBlock));
  EXPECT_EQ(fatal_error_report({ErrorCode{0}, MessageKind::kSystem}, FailurePoint::kReadBlock),
            "\r\nRequires DOS 2.10 or later\r\n")
      << "a system failure names no location";
}

// The kind picks the table before the code picks the text: 5 is "Illegal function call" as a
// numbered message but "Unprintable error" as a system one, and "Out of memory" is numbered 7 and
// system 2.
TEST(FatalErrorReportTest, MessageTable) {
  const struct {
    std::uint8_t code;
    const char* text;
  } numbered[] = {
      {5, "Illegal function call"},
      {7, "Out of memory"},
      {13, "Type mismatch"},
      {24, "Device timeout"},
      {25, "Device fault"},
      {27, "Out of paper"},
      {52, "Bad file name or number"},
      {53, "File not found"},
      {54, "Bad file mode"},
      {55, "File already open"},
      {57, "Device I/O error"},
      {61, "Disk full"},
      {62, "Input past end of file"},
      {63, "Bad record number"},
      {64, "Bad file name"},
      {67, "Too many files"},
      {68, "Device unavailable"},
      {70, "Permission denied"},
      {71, "Disk not ready"},
      {72, "Disk-media error"},
      {73, "Advanced feature unavailable"},
      {75, "Path/File access error"},
      {76, "Path not found"},
      {255, "Unprintable error"},
      {1, "Unprintable error"},
      {60, "Unprintable error"},
  };
  for (const auto& m : numbered) {
    // The cast makes a failure print the number: a std::uint8_t would be streamed as a character,
    // so code 53 would show up as "5".
    EXPECT_EQ(message_text(MessageKind::kNumbered, m.code), m.text) << int{m.code};
  }
  EXPECT_EQ(message_text(MessageKind::kPiece, piece::kHitAnyKey),
            "Hit any key to return to system");
  EXPECT_EQ(message_text(MessageKind::kSystem, 2), "Out of memory");
  EXPECT_EQ(message_text(MessageKind::kSystem, 5), "Unprintable error");
}

TEST(FatalErrorReportTest, EachFailurePointHasItsOwnAddress) {
  std::set<std::string> addresses;
  for (const auto& [point, listed] : kFailurePoints) {
    SCOPED_TRACE("failure point " + std::to_string(static_cast<int>(point)));
    const std::string address = address_of(point);
    EXPECT_TRUE(is_address(address)) << address;
    EXPECT_EQ(address, listed);
    addresses.insert(address);

    // A new host for each point keeps the console free of the previous report, so the comparison
    // below sees exactly one.
    host::FakeHost fake;
    point_to_fail = point;
    const auto outcome = run_on(fake, fail_at_point);
    EXPECT_EQ(outcome.console, report("File not found", point));
    // The exit status is the number of the error raised, here 53 for "File not found", whatever
    // the failure point.
    EXPECT_EQ(outcome.status, 53);
  }
  // A set drops duplicates, so two points that shared an address would leave it smaller than the
  // table, even if the table listed the same address twice.
  EXPECT_EQ(addresses.size(), std::size(kFailurePoints));
}

TEST(ProgramEndTest, KeyPromptOnlyWhenBothStreamsAreTerminals) {
  const struct {
    bool stdin_terminal, stdout_terminal, prompt;
  } cases[] = {
      {false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("stdin ") + (c.stdin_terminal ? "terminal" : "redirected") +
                 ", stdout " + (c.stdout_terminal ? "terminal" : "redirected"));
    host::FakeHost fake;
    fake.stdin_terminal = c.stdin_terminal;
    fake.stdout_terminal = c.stdout_terminal;
    point_to_fail = FailurePoint::kOpenMessageFile;
    const auto outcome = run_on(fake, fail_at_point);
    const std::string expected_report = report("File not found", FailurePoint::kOpenMessageFile);
    EXPECT_EQ(outcome.status, 53);
    EXPECT_EQ(fake.key_waits, c.prompt ? 1 : 0);
    if (c.prompt) {
      EXPECT_EQ(outcome.console, expected_report + kPrompt + "\r\n");
      // The console text alone could not show how the output was split. The sizes pin three
      // writes: the report, the prompt, and a final line break of 2 bytes.
      EXPECT_EQ(fake.console_writes,
                (std::vector<std::size_t>{expected_report.size(), kPrompt.size(), 2}));
    } else {
      EXPECT_EQ(outcome.console, expected_report);
    }
  }
}

TEST(ProgramEndTest, NormalEndWritesNothingAndShowsNoPrompt) {
  host::FakeHost fake;
  // Both streams are terminals here, the one case in which an error would prompt. The missing
  // prompt is thus due to the normal end and not to redirection.
  fake.stdin_terminal = true;
  fake.stdout_terminal = true;
  const auto outcome = run_on(fake, do_nothing);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.console, "");
  EXPECT_EQ(fake.key_waits, 0);
}

// Two errors occur: type mismatch (13) ends the flow, then closing the log fails to write its
// buffer. Both are reported in that order, the prompt comes once after them, and the status stays
// 13.
TEST(ProgramEndTest, SecondErrorFromCloseAllKeepsTheFirstStatus) {
  for (const bool terminals : {false, true}) {
    SCOPED_TRACE(terminals ? "terminals" : "redirected");
    host::FakeHost fake;
    fake.stdin_terminal = terminals;
    fake.stdout_terminal = terminals;
    // Indexing creates the log as an empty file, so the open succeeds and only the write fails.
    // Error 5 with extended code 5 reads "Path/File access error"; the next test pairs the same
    // error with 33 and gets "Permission denied".
    fake.files["C:\\WORK\\MYLOG.TXT"].write_error = host::Codes{5, 5};
    const auto outcome = run_on(fake, fail_with_log_open);
    const FailurePoint point = FailurePoint::kConvertNodeCharacter;
    EXPECT_EQ(outcome.console, report("Type mismatch", point) +
                                   report("Path/File access error", point) +
                                   (terminals ? kPrompt + "\r\n" : ""));
    EXPECT_EQ(outcome.status, 13);
    EXPECT_EQ(fake.key_waits, terminals ? 1 : 0);
    // Handle 5 is the first that the fake gives out. A count of exactly 1 also shows that the
    // failed write is not tried again.
    EXPECT_EQ(count_calls(fake, "write 5 3"), 1) << "close all writes the buffer out";
    EXPECT_EQ(fake.files.at("C:\\WORK\\MYLOG.TXT").content, "") << "and puts the log back";
    EXPECT_EQ(fake.open_handles(), 0);
  }
}

TEST(ProgramEndTest, CloseAllFailingAfterANormalEndIsReported) {
  host::FakeHost fake;
  fake.files["C:\\WORK\\MYLOG.TXT"].flush_error = host::Codes{5, 33};
  const auto outcome = run_on(fake, end_with_log_open);
  EXPECT_EQ(outcome.console, report("Permission denied", FailurePoint::kCloseLogFile));
  // There is no earlier error whose status could be kept, so the one from closing sets it: 70
  // instead of the 0 of a normal end.
  EXPECT_EQ(outcome.status, 70);
  EXPECT_EQ(fake.open_handles(), 0);
}

// The name must match exactly, upper case and with "=", and the first match wins. Leading blanks
// are dropped and trailing ones kept, so "  a b " prints as "a b ". A value of blanks alone prints
// nothing, not even a line break.
TEST(StartUpTest, No87TextComesFirst) {
  const struct {
    std::vector<std::string> env;
    std::string first;
  } cases[] = {
      {{"NO87=text"}, "text\r\n"},
      {{"NO87=  a b "}, "a b \r\n"},
      {{"PATH=/bin", "NO87=first", "NO87=second"}, "first\r\n"},
      {{"NO87=   "}, ""},
      {{"NO87="}, ""},
      {{"no87=text"}, ""},
      {{"No87=text"}, ""},
      {{"XNO87=text"}, ""},
      {{"NO87"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so the case without any environment needs a label of
    // its own.
    SCOPED_TRACE(c.env.empty() ? "no environment" : c.env.back());
    host::FakeHost fake;
    fake.env = c.env;
    const auto outcome = run_on(fake, print_one_line);
    EXPECT_EQ(outcome.console, c.first + "x\r\n");
    EXPECT_EQ(outcome.status, 0);
  }
}

// Standard output alone decides the form. The width is 40 only for a screen of exactly 40 columns;
// 0, 39, 41 and 132 all give 80, and so does a stream even when the host reports 40.
TEST(StartUpTest, ConsoleClassification) {
  const struct {
    bool stdin_terminal, stdout_terminal;
    int columns;
    ConsoleForm form;
    int width;
  } cases[] = {
      {false, false, 40, ConsoleForm::kStream, 80}, {true, false, 40, ConsoleForm::kStream, 80},
      {false, true, 40, ConsoleForm::kScreen, 40},  {true, true, 80, ConsoleForm::kScreen, 80},
      {true, true, 0, ConsoleForm::kScreen, 80},    {true, true, 41, ConsoleForm::kScreen, 80},
      {true, true, 132, ConsoleForm::kScreen, 80},  {true, true, 39, ConsoleForm::kScreen, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stdin " + std::to_string(c.stdin_terminal) + ", stdout " +
                 std::to_string(c.stdout_terminal) + ", columns " + std::to_string(c.columns));
    host::FakeHost fake;
    fake.stdin_terminal = c.stdin_terminal;
    fake.stdout_terminal = c.stdout_terminal;
    fake.columns = c.columns;
    const ConsoleSetup setup = classify_console(fake);
    EXPECT_EQ(setup.form, c.form);
    EXPECT_EQ(setup.width, c.width);
    EXPECT_EQ(setup.input_is_console, c.stdin_terminal);
    EXPECT_EQ(setup.output_is_console, c.stdout_terminal);
  }
  host::FakeHost latin;
  latin.stdout_terminal = true;
  latin.utf8 = false;
  // The same host is classified twice with only utf8 changed, so an answer remembered from the
  // first call would fail the second check.
  EXPECT_FALSE(classify_console(latin).utf8);
  latin.utf8 = true;
  EXPECT_TRUE(classify_console(latin).utf8);
}

}  // namespace
}  // namespace kestrin
