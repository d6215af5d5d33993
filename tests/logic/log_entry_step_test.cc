// The time and date texts, the log-entry step, and the whole flow over them.
#include "logic/log_entry_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_host.h"
#include "logic/program_flow.h"
#include "run_helpers.h"
#include "runtime/log_line.h"

namespace kestrin {
namespace {

using test_support::count_calls;
using test_support::record;
using test_support::report;
using test_support::run_on;

const std::string kMessages = "C:\\WORK\\MESSAGES";
const std::string kLog = "C:\\WORK\\MYLOG.TXT";
// What a run without switches prints before it touches the log: both default file names and node
// 1. The blank after the node number belongs to the output.
const std::string kSettingsLines =
    "Using MESSAGE file messages\r\nUsing OUTPUT file  mylog.txt\r\nTo process node 1 \r\n";

host::LocalTime at(int year, int month, int day, int hour, int minute, int second,
                   int microsecond) {
  // The fields are passed on unchecked, which lets the date cases below use years such as 12345
  // and 5.
  return {year, month, day, hour, minute, second, microsecond};
}

TEST(TimeTextTest, NearestSecond) {
  // Half a second rounds up and carries through minutes and hours, so 12:59:59.5 gives 13:00:00.
  // At the end of the day the hour does not wrap: 23:59:59.5 gives 24:00:00, not 00:00:00.
  const struct {
    host::LocalTime now;
    const char* text;
  } cases[] = {
      {at(2000, 1, 5, 12, 34, 56, 490'000), "12:34:56"},
      {at(2000, 1, 5, 12, 34, 56, 499'999), "12:34:56"},
      {at(2000, 1, 5, 12, 34, 56, 500'000), "12:34:57"},
      {at(2000, 1, 5, 12, 59, 59, 500'000), "13:00:00"},
      {at(2000, 1, 5, 12, 34, 59, 999'999), "12:35:00"},
      {at(2000, 1, 5, 23, 59, 59, 500'000), "24:00:00"},
      {at(2000, 1, 5, 0, 0, 0, 0), "00:00:00"},
      {at(2000, 1, 5, 9, 5, 3, 0), "09:05:03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    host::FakeHost fake;
    fake.now = c.now;
    EXPECT_EQ(time_text(fake), c.text);
  }
}

TEST(DateTextTest, MonthDayYear) {
  // The year shows its last four digits, padded with zeros: 12345 gives 2345 and 5 gives 0005. The
  // date is not rounded as the time is, so the last microsecond of 1999 still belongs to
  // 12-31-1999.
  const struct {
    host::LocalTime now;
    const char* text;
  } cases[] = {
      {at(2000, 1, 5, 0, 0, 0, 0), "01-05-2000"},
      {at(1999, 12, 31, 23, 59, 59, 999'999), "12-31-1999"},
      {at(1980, 1, 1, 0, 0, 0, 0), "01-01-1980"},
      {at(2099, 10, 9, 0, 0, 0, 0), "10-09-2099"},
      {at(12345, 6, 7, 0, 0, 0, 0), "06-07-2345"},
      {at(1900, 2, 28, 0, 0, 0, 0), "02-28-1900"},
      {at(5, 1, 1, 0, 0, 0, 0), "01-01-0005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    host::FakeHost fake;
    fake.now = c.now;
    EXPECT_EQ(date_text(fake), c.text);
  }
}

// A message file of three records whose record 1 names `user`.
void add_messages(host::FakeHost& fake, const std::string& user) {
  // Records count from 0, so `user` is in the second one, which a run without switches picks as
  // node 1.
  fake.files[kMessages].content = record("Sysop") + record(user) + record("Guest");
}

// Four clock reads across a second boundary: the log line's time and date,
// then the result line's.
void across_a_second(host::FakeHost& fake) {
  // The fake hands these out in order. The first rounds down to 12:34:56, the third to 12:34:57.
  // The second would round up to 12:34:57 if it were used for the time, so a read out of turn
  // shows in the log line.
  fake.clock_reads = {at(2000, 1, 5, 12, 34, 56, 490'000), at(2000, 1, 5, 12, 34, 56, 800'000),
                      at(2000, 1, 5, 12, 34, 57, 200'000), at(2000, 1, 5, 12, 34, 57, 300'000)};
}

TEST(LogEntryFlowTest, DefaultRun) {
  host::FakeHost fake;
  add_messages(fake, "Jane Doe");
  across_a_second(fake);
  const auto outcome = run_on(fake, run_program_flow);

  // The name is a fixed field of 31 characters, padded with blanks. Its padding alone separates
  // name and time on the console, whereas the log line adds a blank of its own.
  const std::string user = record("Jane Doe").substr(0, 31);
  const std::string line = user + " 12:34:56 01-05-2000\r\n";
  ASSERT_EQ(line.size(), 53u);
  EXPECT_EQ(fake.files.at(kLog).content, line);
  EXPECT_TRUE(is_log_line(fake.files.at(kLog).content))
      << "the repair after a power cut knows the line the step writes";
  EXPECT_EQ(outcome.console, kSettingsLines + "User was " + user + "12:34:57 01-05-2000\r\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(fake.key_waits, 0);
  EXPECT_EQ(count_calls(fake, "local_time"), 4);
  // Together with the count of four above, this shows that the run used up the prepared reads and
  // asked for no more.
  EXPECT_TRUE(fake.clock_reads.empty());
  EXPECT_EQ(fake.open_handles(), 0);
  EXPECT_EQ(fake.locked_handles(), 0);

  // The clock is read while the log is held, and the line is written at the close.
  const auto first = [&](std::string_view call) {
    // A call that was never made gets the index past the end, so a missing lock or clock read
    // fails the comparisons below instead of passing unnoticed.
    return std::find(fake.calls.begin(), fake.calls.end(), call) - fake.calls.begin();
  };
  EXPECT_LT(first("lock 5"), first("local_time"));
  EXPECT_LT(first("local_time"), first("write 5 53"));
  // The pieces of the line are gathered and go out in one write of 53 bytes, so the log never
  // holds part of a line from separate writes.
  EXPECT_EQ(count_calls(fake, "write"), 1);
  EXPECT_EQ(fake.calls.back(), "close 5");
}

TEST(LogEntryFlowTest, ClockReadsAreTimeDateTimeDate) {
  host::FakeHost fake;
  add_messages(fake, "Night Owl");
  // The turn of the year falls between the second and third read. 23:59:59.6 rounds to 24:00:00
  // and its date is still the old year's, so the log line agrees with itself. The result line
  // reads the clock anew and is already in 2000.
  fake.clock_reads = {at(1999, 12, 31, 23, 59, 59, 600'000), at(1999, 12, 31, 23, 59, 59, 900'000),
                      at(2000, 1, 1, 0, 0, 0, 200'000), at(2000, 1, 1, 0, 0, 0, 300'000)};
  const auto outcome = run_on(fake, run_program_flow);
  const std::string user = record("Night Owl").substr(0, 31);
  EXPECT_EQ(fake.files.at(kLog).content, user + " 24:00:00 12-31-1999\r\n");
  EXPECT_TRUE(is_log_line(fake.files.at(kLog).content));
  EXPECT_EQ(outcome.console, kSettingsLines + "User was " + user + "00:00:00 01-01-2000\r\n");
}

TEST(LogEntryFlowTest, ResultLineWrapsAfterTheUserNameOnANarrowScreen) {
  host::FakeHost fake;
  fake.stdout_terminal = true;
  // "User was " and the name make 9 + 31 = 40 characters and fill the row exactly. The time no
  // longer fits, so the line breaks before it.
  fake.columns = 40;
  add_messages(fake, std::string(31, 'N'));
  across_a_second(fake);
  const auto outcome = run_on(fake, run_program_flow);
  EXPECT_EQ(outcome.console,
            kSettingsLines + "User was " + std::string(31, 'N') + "\r\n12:34:57 01-05-2000\r\n");
  EXPECT_EQ(outcome.status, 0);
}

TEST(LogEntryFlowTest, UserNamesWithControlCharactersAndBlanks) {
  // The log takes the 31 characters as they are. On the console a CR or an LF each becomes CR LF
  // and a NUL disappears. The explicit length 7 is needed because a plain literal would end at the
  // NUL.
  const struct {
    const char* what;
    std::string user;     // the 31 characters of record 1
    std::string console;  // what the stream form shows of "User was " and the name
  } cases[] = {
      {"CR, LF and NUL", std::string("A\rB\nC\0D", 7) + std::string(24, ' '),
       "User was A\r\nB\r\nCD" + std::string(24, ' ')},
      {"31 blanks", std::string(31, ' '), "User was " + std::string(31, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host::FakeHost fake;
    add_messages(fake, "");
    // Record 1 starts at offset 128 with the name. Replacing 31 characters by 31 keeps the records
    // after it in place.
    fake.files[kMessages].content.replace(128, 31, c.user);
    across_a_second(fake);
    const auto outcome = run_on(fake, run_program_flow);
    EXPECT_EQ(fake.files.at(kLog).content, c.user + " 12:34:56 01-05-2000\r\n");
    EXPECT_EQ(fake.files.at(kLog).content.size(), 53u);
    EXPECT_EQ(outcome.console, kSettingsLines + c.console + "12:34:57 01-05-2000\r\n");
  }
}

TEST(LogEntryFlowTest, EachRunAppendsOneLine) {
  host::FakeHost fake;
  add_messages(fake, "Jane Doe");
  fake.files[kLog].content = "earlier\r\n";
  // The clock is not set here, so both lines carry the fake's default time, 00:00:00 on
  // 01-01-1980.
  const std::string line = record("Jane Doe").substr(0, 31) + " 00:00:00 01-01-1980\r\n";
  EXPECT_EQ(run_program(fake, run_program_flow), 0);
  EXPECT_EQ(run_program(fake, run_program_flow), 0);
  EXPECT_EQ(fake.files.at(kLog).content, "earlier\r\n" + line + line);
}

TEST(LogEntryFlowTest, OutputFileThatCannotBeOpened) {
  host::FakeHost fake;
  add_messages(fake, "Jane Doe");
  fake.tail = "/OC:\\NOPE\\LOG";
  const auto outcome = run_on(fake, run_program_flow);
  EXPECT_EQ(outcome.console,
            "Using MESSAGE file messages\r\nUsing OUTPUT file  C:\\NOPE\\LOG\r\nTo process node "
            "1 \r\n" +
                report("Path not found", FailurePoint::kOpenLogFile));
  EXPECT_EQ(outcome.status, 76);
  // The log is opened before the clock is read, so a failed open ends the run without a read. A
  // missing directory is also no reason to try a create, as a missing file would be.
  EXPECT_EQ(count_calls(fake, "local_time"), 0);
  EXPECT_EQ(count_calls(fake, "create"), 0);
}

TEST(LogEntryFlowTest, DeviceFailingInTheLogLineReportsThePrintAtWhichItFails) {
  // The line: name 0-30, blank 31, time 32-39, blank 40, date 41-50, CR LF.
  // A device takes one character at a time, each when the next is printed
  // (the last at the end of the statement): its Nth write fails within the
  // print of character N + 1.
  const auto print_of = [](std::size_t character) {
    if (character < 31) return FailurePoint::kPrintUserName;
    if (character == 31) return FailurePoint::kPrintFirstBlank;
    if (character < 40) return FailurePoint::kPrintTime;
    if (character == 40) return FailurePoint::kPrintSecondBlank;
    return FailurePoint::kPrintDate;
  };
  const std::string tty = "C:\\WORK\\TTY";
  const std::string settings =
      "Using MESSAGE file messages\r\nUsing OUTPUT file  TTY\r\nTo process node 1 \r\n";
  // From a device that refuses the first character to one that takes all 53, so each boundary
  // between two prints is crossed.
  for (std::size_t taken = 0; taken <= 53; ++taken) {
    SCOPED_TRACE("device takes " + std::to_string(taken) + " characters");
    host::FakeHost fake;
    add_messages(fake, "Jane Doe");
    fake.tail = "/OTTY";
    fake.files[tty].character_device = true;
    fake.files[tty].write_limit = taken;
    const auto outcome = run_on(fake, run_program_flow);
    EXPECT_EQ(fake.files.at(tty).content.size(), taken);
    EXPECT_EQ(fake.open_handles(), 0);
    if (taken == 53) {
      EXPECT_EQ(outcome.status, 0);
      continue;
    }
    // With 31 characters taken, the write of character 31 fails during the print of character 32,
    // the time. With 30 taken it fails during the first blank. After 52 there is no next
    // character, so the end of the statement reports it and the index stays at 52. "User was" is
    // missing because the log line comes first.
    EXPECT_EQ(outcome.console, settings + report("Device I/O error",
                                                 print_of(std::min<std::size_t>(taken + 1, 52))));
    EXPECT_EQ(outcome.status, 57);
  }
}

TEST(LogEntryFlowTest, DiskFullAtTheClose) {
  host::FakeHost fake;
  add_messages(fake, "Jane Doe");
  across_a_second(fake);
  fake.files[kLog].content = "OLD\r\n";
  // The fake refuses even the first byte. The line is held back until the close, so the result
  // line is already on the console when the error appears.
  fake.files[kLog].write_limit = 0;
  const auto outcome = run_on(fake, run_program_flow);
  EXPECT_EQ(outcome.console, kSettingsLines + "User was " + record("Jane Doe").substr(0, 31) +
                                 "12:34:57 01-05-2000\r\n" +
                                 report("Disk full", FailurePoint::kCloseLogFile));
  EXPECT_EQ(outcome.status, 61);
  EXPECT_EQ(fake.files.at(kLog).content, "OLD\r\n") << "a log line is whole or absent";
  EXPECT_EQ(fake.open_handles(), 0);
  // The whole line was offered once and not tried again after the failure.
  EXPECT_EQ(count_calls(fake, "write 5 53"), 1);
}

}  // namespace
}  // namespace kestrin
