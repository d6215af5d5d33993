// The log's append through the channel layer over the fake host: the lock,
// the append point, the put-back of a line not written whole, the flush before
// the close, and the cut-back of what a power cut left.
#include "runtime/log_append.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel_fixture.h"
#include "fake_host.h"
#include "run_helpers.h"

namespace kestrin {
namespace {

using test_support::Channels;
using test_support::count_calls;
using test_support::file_bytes;
using test_support::kLog;
using test_support::kMessages;
using test_support::kTty;
using test_support::raised;
using test_support::status_text;

// The end of the log may be looked up only once the lock is held. Otherwise another run could
// append between the seek and the write, and this line would land on top of its line.
TEST(LogAppendOpenTest, LocksBeforeLookingForTheAppendPoint) {
  Channels ch;
  ch.fake.files[kLog].content = "old\r\n";
  ch.open_log();
  EXPECT_EQ(ch.fake.last_lock_timeout_ms, 10'000);
  EXPECT_EQ(ch.fake.locked_handles(), 1);
  const std::vector<std::string> expected = {"open " + kLog, "device_info 5", "lock 5",
                                             "seek 5 0 end"};
  // Compares the first four calls alone; the scan for the append point that follows them has its
  // own tests.
  EXPECT_EQ(std::vector<std::string>(ch.fake.calls.begin(), ch.fake.calls.begin() + 4), expected);
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.locked_handles(), 0);
}

// A failed open must undo the steps it has already taken: the handle is closed, the channel is not
// left open, and no seek or write has reached the log.
TEST(LogAppendOpenTest, LockTimeoutIsPermissionDeniedWithNothingLeft) {
  Channels ch;
  ch.fake.files[kLog].content = "old\r\n";
  ch.fake.files[kLog].lock_error = host::Codes{5, 33};
  EXPECT_EQ(raised([&] { ch.open_log(); }), error::kPermissionDenied);
  // The list is compared whole, so it also shows that nothing came between the refused lock and
  // the close.
  EXPECT_EQ(ch.fake.calls,
            (std::vector<std::string>{"open " + kLog, "device_info 5", "lock 5", "close 5"}));
  EXPECT_EQ(ch.fake.open_handles(), 0);
  EXPECT_EQ(ch.fake.locked_handles(), 0);
  EXPECT_FALSE(ch.layer.is_open(1));
  EXPECT_EQ(ch.fake.files.at(kLog).content, "old\r\n");
}

TEST(LogAppendOpenTest, FileSystemWithoutLocksGetsTheLineUnlocked) {
  Channels ch;
  ch.fake.files[kLog].content = "old\r\n";
  // This status means that locking is not supported, not that someone else holds the lock, so the
  // open goes on where the status of the test above ends it.
  ch.fake.files[kLog].lock_error = {host::dos::kInvalidFunction, host::dos::kInvalidFunction};
  ch.open_log();
  EXPECT_EQ(ch.fake.locked_handles(), 0);
  ch.print("new\r\n");
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.files.at(kLog).content, "old\r\nnew\r\n");
  EXPECT_EQ(ch.fake.open_handles(), 0);
}

// The first 0x1A within the last 128 characters is the append point; without one it is the end of
// the log. Writing there overwrites and does not shorten the file: with the mark 10 before the
// end, "XYZ" replaces the mark, "1" and "2", and "3456789" stays. A 12-character output replaces
// all 10 and makes the log two longer.
TEST(LogAppendOpenTest, AppendPoint) {
  // The mark is a literal of its own because a \x escape takes in every hex digit after it;
  // "\x1A123" would be read as one number. The same holds for the letters c to f in the row with
  // two marks.
  const std::string tail_10 = std::string(50, 'A') + "\x1A" + "123456789";
  const std::string far_mark = std::string(10, 'B') + "\x1A" + std::string(199, 'C');
  const struct {
    const char* what;
    std::string content, output, expected;
  } cases[] = {
      {"empty file", "", "HELLO", "HELLO"},
      {"nothing but a 0x1A", "\x1A", "XY", "XY"},
      {"0x1A last", "abc\x1A", "XY", "abcXY"},
      {"0x1A 10 before the end, shorter output", tail_10, "XYZ",
       std::string(50, 'A') + "XYZ" + "3456789"},
      {"0x1A 10 before the end, longer output", tail_10, "XYZXYZXYZXYZ",
       std::string(50, 'A') + "XYZXYZXYZXYZ"},
      {"0x1A 200 before the end", far_mark, "XYZ", far_mark + "XYZ"},
      {"0x1A 128 before the end", std::string(20, 'D') + "\x1A" + std::string(127, 'E'), "XYZ",
       std::string(20, 'D') + "XYZ" + std::string(125, 'E')},
      {"0x1A 129 before the end", std::string(20, 'D') + "\x1A" + std::string(128, 'E'), "XYZ",
       std::string(20, 'D') + "\x1A" + std::string(128, 'E') + "XYZ"},
      {"the first of two",
       "ab\x1A"
       "cd\x1A"
       "ef",
       "XYZ",
       "abXYZ\x1A"
       "ef"},
      {"no 0x1A", "old\r\n", "new\r\n", "old\r\nnew\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channels ch;
    ch.fake.files[kLog].content = c.content;
    ch.open_log();
    ch.print(c.output);
    // `print` fills the channel's buffer; for output this short it is the close that writes, so
    // the content can be checked only after it.
    ch.layer.close(1);
    EXPECT_EQ(ch.fake.files.at(kLog).content, c.expected);
    EXPECT_EQ(ch.fake.open_handles(), 0);
  }
}

// 1048576 - 128 = 1048448 is where the scan starts. The read asks for 512 characters and gets the
// 128 that are left, which completes the scan without another read. The last seek goes back to the
// end, since no 0x1A was found.
TEST(LogAppendOpenTest, LargeLogIsReadOnlyInItsLast128Characters) {
  constexpr std::size_t kSize = 1 << 20;
  Channels ch;
  ch.fake.files[kLog].content = std::string(kSize, 'x');
  ch.open_log();
  EXPECT_EQ(ch.fake.calls, (std::vector<std::string>{"open " + kLog, "device_info 5", "lock 5",
                                                     "seek 5 0 end", "seek 5 1048448 start",
                                                     "read 5 512", "seek 5 1048576 start"}));
  ch.print("Z");
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.files.at(kLog).content.size(), kSize + 1);
  EXPECT_EQ(ch.fake.files.at(kLog).content.back(), 'Z');
}

TEST(LogAppendOpenTest, LogCutShortDuringTheScanEndsTheScan) {
  Channels ch;
  ch.fake.files[kLog].content = std::string(100, 'x');
  // The log still reports 100 characters, but reads stop after 10. The scan has to accept an empty
  // read as the end; waiting for all 100 would never finish.
  ch.fake.files[kLog].read_limit = 10;
  // Open, lock, two seeks, the read of 10 characters, the empty read and the
  // seek to the append point: a scan that went on reading would be struck here.
  ch.fake.fail_at = 8;
  ch.fake.fail_status = host::Codes{5, 5};
  EXPECT_EQ(raised([&] { ch.open_log(); }), std::nullopt);
  // The fault is set on the eighth counted call, one more than the open should need, so it must
  // still be waiting here.
  EXPECT_FALSE(ch.fake.fault_fired);
  EXPECT_EQ(count_calls(ch.fake, "read"), 2);
  // Disarms the fault, which would otherwise hit the write at the close.
  ch.fake.fail_at = 0;
  ch.print("Z");
  ch.layer.close(1);
  // The append point comes from the length that the seek reported, not from the 10 characters
  // read, so the line lands behind all 100.
  EXPECT_EQ(ch.fake.files.at(kLog).content, std::string(100, 'x') + "Z");
}

// The lock is already held when these fail, so the open has to give back both lock and handle. The
// second code of the pair decides the error: with 5 in first place, a second 5 gives 75 and a
// second 33 gives 70.
TEST(LogAppendOpenTest, FailuresWhilePositioning) {
  const struct {
    const char* what;
    host::Codes seek_error, read_error;
    int error;
  } cases[] = {
      {"seek refused", {25, 25}, {}, 63},
      {"scan read refused", {}, {5, 5}, 75},
      {"scan read locked", {}, {5, 33}, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channels ch;
    ch.fake.files[kLog].content = "old\r\n";
    ch.fake.files[kLog].seek_error = c.seek_error;
    ch.fake.files[kLog].read_error = c.read_error;
    EXPECT_EQ(raised([&] { ch.open_log(); }), c.error);
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_EQ(ch.fake.locked_handles(), 0);
  }
}

// With the mark 10 before the end of a 60-character log, the 20 characters written cover the last
// 10 and add 10 more. Putting that back takes two steps: a cut to 60 and a write of the saved 10.
// A log that the open created is left in place, empty.
TEST(LogPutBackTest, ShortWritePutsTheLogBackAsItWasAtTheOpen) {
  const std::string line = std::string(51, 'L') + "\r\n";
  const struct {
    const char* what;
    std::optional<std::string> content;  // nothing: the file is missing
  } cases[] = {
      {"no 0x1A", std::string("OLD LINE\r\n")},
      {"0x1A 10 before the end", std::string(50, 'A') + "\x1A" + "123456789"},
      {"0x1A last", std::string("OLD\x1A")},
      {"created by the open", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channels ch;
    if (c.content) ch.fake.files[kLog].content = *c.content;
    ch.open_log();
    ch.print(line);
    // Only the next call, the write at the close, comes back short.
    ch.fake.fail_at = ch.fake.file_calls + 1;
    // An empty status means that the call succeeds; only the count of 20 out of 53 shows that the
    // line did not fit.
    ch.fake.fail_status = {};
    ch.fake.fail_short_count = 20;
    EXPECT_EQ(raised([&] { ch.layer.close(1); }), error::kDiskFull);
    EXPECT_TRUE(ch.fake.fault_fired);
    EXPECT_EQ(ch.fake.files.at(kLog).content, c.content.value_or(""));
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_EQ(ch.fake.locked_handles(), 0);
    // Counted after the failed close, because the put-back itself may write: in the case with the
    // mark 10 before the end it restores the saved tail.
    const int writes = count_calls(ch.fake, "write");
    ch.layer.close_all();
    EXPECT_EQ(count_calls(ch.fake, "write"), writes) << "the buffer is not written again";
    // The whole line was offered to the host once, with no second attempt after the short write.
    EXPECT_EQ(count_calls(ch.fake, "write 5 53"), 1);
  }
}

TEST(LogPutBackTest, FullDiskAsAWriteLimit) {
  Channels ch;
  ch.fake.files[kLog].content = "OLD LINE\r\n";
  // Unlike the single fault above, this limit stays in force during the put-back, as a full disk
  // would. Restoring this log needs a cut but no further room.
  ch.fake.files[kLog].write_limit = 20;
  ch.open_log();
  ch.print(std::string(51, 'L') + "\r\n");
  EXPECT_EQ(raised([&] { ch.layer.close(1); }), error::kDiskFull);
  EXPECT_EQ(ch.fake.files.at(kLog).content, "OLD LINE\r\n");
  EXPECT_EQ(ch.fake.open_handles(), 0);
}

// The put-back's own failure must not replace the error that caused it. The content is not
// checked, since the refused cut leaves part of the line behind; the handle must still be closed.
TEST(LogPutBackTest, PutBackThatFailsStillReportsDiskFull) {
  Channels ch;
  ch.fake.files[kLog].content = "OLD LINE\r\n";
  ch.fake.files[kLog].write_limit = 20;
  ch.fake.files[kLog].truncate_error = host::Codes{5, 5};
  ch.open_log();
  ch.print(std::string(51, 'L') + "\r\n");
  EXPECT_EQ(raised([&] { ch.layer.close(1); }), error::kDiskFull);
  EXPECT_EQ(ch.fake.open_handles(), 0);
}

// A log line as the log entry writes it.
std::string log_line(std::string_view name, std::string_view time = "12:34:56",
                     std::string_view date = "01-05-2000") {
  // A longer name is cut to 31 characters and a shorter one filled with blanks, so every line has
  // 31 + 1 + 8 + 1 + 10 + 2 = 53 characters as long as time and date keep their widths. The
  // offsets in the repair tests rest on that length.
  std::string line(name.substr(0, 31));
  line.resize(31, ' ');
  return line + " " + std::string(time) + " " + std::string(date) + "\r\n";
}

// `count` log lines, each with its own name.
std::string log_lines(int count) {
  // The result has 53 * count characters, as even the longest of these names is far below 31.
  std::string out;
  for (int i = 0; i < count; ++i) out += log_line("USER " + std::to_string(i));
  return out;
}

TEST(LogFlushTest, LogIsFlushedAfterItsLineAndBeforeTheClose) {
  Channels ch;
  ch.fake.files[kLog].content = "old\r\n";
  ch.open_log();
  ch.print(log_line("JANE"));
  // Taken after `print`, so that the write showing up in the list below proves the line was still
  // in the buffer until the close.
  const std::size_t mark = ch.fake.calls.size();
  ch.layer.close(1);
  EXPECT_EQ(ch.calls_since(mark), (std::vector<std::string>{"write 5 53", "flush 5", "close 5"}));
  EXPECT_EQ(ch.fake.flushes, 1);

  // Only a disk file written in append mode: not a file read, not a device.
  Channels other;
  // One channel is a file opened for reading and the other a character device opened in append
  // mode; each lacks one of the two conditions for a flush.
  other.fake.files[kMessages].content = file_bytes(128);
  other.fake.files[kTty].character_device = true;
  other.open_messages();
  other.layer.open("tty", 2, kDefaultRecordLength, kModeAppend);
  other.print("line\r\n", 2);
  other.layer.close_all();
  EXPECT_EQ(count_calls(other.fake, "flush"), 0);
}

// By the time the flush fails the whole line has been written, so the put-back has more to undo
// than after a short write: the 60-character log with its mark at 50 has grown to 103. It is cut
// to 60 and the 10 saved characters go back over the start of the line.
TEST(LogFlushTest, FailedFlushIsAFailedWriteAndPutsTheLogBack) {
  const struct {
    host::Codes status;
    int error;
  } failures[] = {{{39, 39}, 61}, {{5, 5}, 75}, {{31, 31}, 75}};
  const std::optional<std::string> logs[] = {
      std::string("OLD LINE\r\n"), std::string(50, 'A') + "\x1A" + "123456789", std::nullopt};
  for (const auto& f : failures) {
    for (const auto& log : logs) {
      SCOPED_TRACE(status_text(f.status) + (log ? " on " + *log : " on a new log"));
      Channels ch;
      if (log) ch.fake.files[kLog].content = *log;
      // The error stays set for every flush of this log, so the put-back has to restore the
      // content without a flush that succeeds.
      ch.fake.files[kLog].flush_error = f.status;
      ch.open_log();
      ch.print(log_line("JANE"));
      EXPECT_EQ(raised([&] { ch.layer.close(1); }), f.error);
      EXPECT_EQ(ch.fake.files.at(kLog).content, log.value_or(""));
      EXPECT_FALSE(ch.layer.is_open(1));
      EXPECT_EQ(ch.fake.open_handles(), 0);
      const int writes = count_calls(ch.fake, "write");
      ch.layer.close_all();
      EXPECT_EQ(count_calls(ch.fake, "write"), writes) << "the buffer is not written again";
    }
  }
}

// After a 0x1A the line overwrote what followed the mark; where writing that
// back fails, the log is cut at the mark rather than keep the start of the
// line there, which would put every later line off the grid.
TEST(LogFlushTest, WriteBackThatFailsCutsTheLogAtTheAppendPoint) {
  // One whole line of 53 characters, which puts the mark at 53 and the end of the log at 63. When
  // the write back fails, a second cut to 53 must follow the one to 63, and the next line then
  // starts on a multiple of 53.
  const std::string old_lines = std::string(51, 'A') + "\r\n";
  for (const char* failing : {"seek", "write"}) {
    SCOPED_TRACE(failing);
    Channels ch;
    ch.fake.files[kLog].content = old_lines + "\x1A" + "123456789";
    ch.fake.files[kLog].flush_error = host::Codes{5, 5};
    ch.open_log();
    ch.print(log_line("JANE"));
    const auto counted = ch.fake.counted_calls.size();
    // The write-out, the flush, the cut to the length at the open, the seek
    // to the append point and the write back, in that order.
    ch.fake.fail_at = ch.fake.file_calls + (std::string(failing) == "seek" ? 4 : 5);
    ch.fake.fail_status = host::Codes{5, 5};
    EXPECT_EQ(raised([&] { ch.layer.close(1); }), 75);
    EXPECT_TRUE(ch.fake.fault_fired);
    // `counted` is the index of the first call of the close, so the fourth call has offset 3 and
    // the fifth offset 4. rfind with position 0 tests for a prefix, which makes sure that the
    // fault struck the intended kind of call.
    EXPECT_EQ(ch.fake.counted_calls.at(counted + (std::string(failing) == "seek" ? 3 : 4))
                  .rfind(failing, 0),
              0u);
    // The mark and the nine characters after it are lost here, while the lines before them stay
    // whole.
    EXPECT_EQ(ch.fake.files.at(kLog).content, old_lines);
    EXPECT_EQ(ch.fake.open_handles(), 0);
  }
}

// The flush has put the line on the disk and the close gives up the lock
// whatever it answers: the line is logged, and a caller told otherwise would
// log it twice.
TEST(LogFlushTest, LogWhoseCloseFailsAfterTheFlushKeepsItsLine) {
  for (const host::Codes status : {host::Codes{5, 5}, host::Codes{31, 31}, host::Codes{39, 39}}) {
    SCOPED_TRACE(status_text(status));
    Channels ch;
    ch.fake.files[kLog].content = "old\r\n";
    ch.open_log();
    ch.print(log_line("JANE"));
    // The close is the call after the write and the flush.
    ch.fake.fail_at = ch.fake.file_calls + 3;
    ch.fake.fail_status = status;
    // No error may come out, although the same statuses raise one when the flush returns them.
    EXPECT_EQ(raised([&] { ch.layer.close(1); }), std::nullopt);
    EXPECT_TRUE(ch.fake.fault_fired);
    // The failed close is the last call: neither a put-back nor a second close of the handle
    // follows it.
    EXPECT_EQ(ch.fake.counted_calls.back(), "close 5");
    EXPECT_EQ(ch.fake.flushes, 1);
    EXPECT_EQ(ch.fake.files.at(kLog).content, "old\r\n" + log_line("JANE"));
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_EQ(ch.fake.locked_handles(), 0);
  }
}

// A log of exactly `size` characters that ends in `tail`, after filler lines.
std::string ending_at(std::size_t size, const std::string& tail) {
  // The filler is one run of f ended by CR LF, so `tail` starts right after a line end. `size`
  // must be at least two more than the tail; a smaller one would make the unsigned subtraction
  // wrap or leave no room for the line end.
  std::string filler(size - tail.size(), 'f');
  filler.replace(filler.size() - 2, 2, "\r\n");
  return filler + tail;
}

// A tar archive of one small DOS text file, as tar writes it: a header
// block, the data, zero padding to the block and two zero end blocks, all
// padded to the 10,240 characters of a record.
std::string tar_archive() {
  std::string header = "readme.txt";
  header.resize(512, '\0');
  std::string data = "first line\r\nlast line of a DOS text file\r\n";
  std::string archive = header + data;
  // The data ends in CR LF after 554 characters and the rest is zeros. The end of the archive thus
  // looks like a line followed by a zero-filled slot, except that the run is far longer than 53
  // and the line is no log line.
  archive.resize(10240, '\0');
  return archive;
}

// A message file as some BBS programs keep it: 128-character records, each
// a name and a line end padded with zero bytes.
std::string nul_padded_records() {
  std::string out;
  for (const char* name : {"SYSOP", "JANE DOE", "GUEST"}) {
    std::string one = std::string(name) + "\r\n";
    // The last record is "GUEST", a line end and 121 zero bytes, which again puts zeros right
    // behind a line end.
    one.resize(128, '\0');
    out += one;
  }
  return out;
}

// A tail is cut only behind a whole log line with a valid time and date. It must be 1 to 53 zero
// bytes, or the start of a line that stops on a multiple of 4096, alone or followed by zeros up to
// 53 characters in total. Each row of the second table breaks one of these conditions or has
// nothing to cut, and must keep its characters, since a wrong cut destroys text that cannot be
// brought back.
TEST(LogRepairTest, OnlyWhatACutOfTheLastWriteLeavesIsCutBack) {
  const std::string lines = log_lines(3);
  const std::string line = log_line("JOE");
  const std::string torn = log_line("TORN");
  const std::string zeros(53, '\0');
  const std::string page = log_lines(77).substr(0, 4096 - 15);  // 77 lines end at 4081
  // Ends the log at 4096 with 15 characters of a torn line, so the line under test ends at 4081.
  // With a valid time and date the log is cut to 4081; with an invalid one all 4096 characters
  // stay.
  const auto line_before = [&](std::string_view time, std::string_view date) {
    return ending_at(4096, log_line("JOE", time, date) + torn.substr(0, 15));
  };
  // `kept` is also the place where the new line begins. It can lie before the end of the repaired
  // log: in the row with a 0x1A in the name the log is cut to 53, and the new line then runs from
  // 1 to 54 and covers the rest.
  struct Case {
    const char* what;
    std::string content;
    std::size_t kept;  // characters of `content` before the new line
  };
  // The torn rows stop in different fields of the line. After 36 characters, for example, the
  // name, its blank and four characters of the time are there, and 4096 - 36 = 4060 is kept.
  const Case cut_back[] = {
      // Cut back: zero bytes where the length went ahead of the data.
      {"a zero-filled slot", lines + zeros, lines.size()},
      {"one zero byte", lines + std::string(1, '\0'), lines.size()},
      {"a zero-filled slot over a page end", ending_at(4076, line) + zeros, 4076},
      // Cut back: the line torn at a page end, or followed from it by zeros.
      {"torn at 4096 in a log of whole lines", log_lines(77) + torn.substr(0, 15), 4081},
      {"torn inside the time", ending_at(4096, line + torn.substr(0, 36)), 4060},
      {"torn at 8192 after the blank", ending_at(8192, line + torn.substr(0, 32)), 8160},
      {"torn before its CR", ending_at(4096, line + torn.substr(0, 51)), 4045},
      {"torn before its line feed", ending_at(4096, line + torn.substr(0, 52)), 4044},
      {"torn, then zeros from the page end",
       ending_at(4096, line + torn.substr(0, 20)) + std::string(33, '\0'), 4076},
      {"a name of zero bytes torn", ending_at(4096, line + std::string(20, '\0')), 4076},
      {"a name holding zero bytes torn",
       ending_at(4096, line + std::string("JO\0\0\0\0\0\0\0\0\0\0\0\0\0", 15)), 4081},
      {"torn after a line of 24:00:00 in 2150",
       ending_at(4096, log_line("JOE", "24:00:00", "12-31-2150") + torn.substr(0, 15)), 4081},
      {"torn after a line of the first day of the year", line_before("00:00:00", "01-01-1980"),
       4081},
      {"cut back to a 0x1A in the name, which is then the append point",
       log_line("A\x1AJOE") + std::string(10, '\0'), 1},
  };
  // Many rows sit one step beyond a limit: 54 zeros instead of 53, an end at 4095 or 4097 instead
  // of 4096, 20 torn characters with 34 zeros instead of 33. In the row with zeros before a 0x1A,
  // `kept` leaves out the mark, as the new line overwrites it.
  const Case left_alone[] = {
      // Files that are no log, and what only a person writes.
      {"an empty log", "", 0},
      {"a whole last line", lines, lines.size()},
      {"a last line without a line end", lines + "abc", lines.size() + 3},
      {"zero bytes only", zeros, 53},
      {"zero bytes after a text line", "old line\r\n" + zeros, 63},
      {"zero bytes after a line feed alone", lines + "x\n" + zeros, lines.size() + 55},
      {"54 zero bytes", lines + zeros + std::string(1, '\0'), lines.size() + 54},
      {"a zero-filled tail of 64 KiB", lines + std::string(64 * 1024, '\0'),
       lines.size() + 64 * 1024},
      {"a tar archive", tar_archive(), 10240},
      {"a NUL-padded record file", nul_padded_records(), 384},
      {"a note written by echo after a page of lines",
       page + std::string("sysop: rotated on monday\n"), 4081 + 25},
      {"a note written by echo that ends on a page end",
       ending_at(8192, line + "sysop: rotated on monday\n"), 8192},
      {"zero bytes, then more", lines + std::string("\0\0a", 3), lines.size() + 3},
      {"zero bytes, then a 0x1A", lines + std::string("\0\0\x1A", 3), lines.size() + 2},
      {"zeros from inside the page to its end",
       ending_at(4096, line + torn.substr(0, 33) + std::string(7, '\0')), 4096},
      {"zeros up to a page end, then characters",
       ending_at(4096, line + std::string(10, '\0')) + "12:34", 4101},
      {"torn, then zeros one past a line",
       ending_at(4096, line + torn.substr(0, 20)) + std::string(34, '\0'), 4130},
      {"a partial line one short of a page", ending_at(4095, line + torn.substr(0, 14)), 4095},
      {"a partial line one past a page", ending_at(4097, line + torn.substr(0, 16)), 4097},
      {"53 characters after the last line end", ending_at(4096, line + std::string(53, 'n')), 4096},
      {"a partial line without the blank after the name",
       ending_at(4096, line + std::string(32, 'n')), 4096},
      {"a partial line with a letter in its time",
       ending_at(4096, line + std::string(31, 'n') + " 1a"), 4096},
      {"a partial line with a CR in its name",
       ending_at(4096, line + "JOE\rBLOGGS" + std::string(5, ' ')), 4096},
      {"a text line before the partial one",
       ending_at(4096, "a plain text line\r\n" + torn.substr(0, 15)), 4096},
      {"an hour 25 in the line before", line_before("25:00:00", "01-05-2000"), 4096},
      {"a minute 60 in the line before", line_before("12:60:00", "01-05-2000"), 4096},
      {"a second 60 in the line before", line_before("12:00:60", "01-05-2000"), 4096},
      {"a month 00 in the line before", line_before("12:00:00", "00-05-2000"), 4096},
      {"a month 13 in the line before", line_before("12:00:00", "13-01-2000"), 4096},
      {"a day 00 in the line before", line_before("12:00:00", "01-00-2000"), 4096},
      {"a day 32 in the line before", line_before("12:00:00", "01-32-2000"), 4096},
      {"a year 20X7 in the line before", line_before("12:00:00", "01-05-20X7"), 4096},
      {"a line before without the blank after its time",
       ending_at(4096, line.substr(0, 40) + "x" + line.substr(41) + torn.substr(0, 15)), 4096},
  };
  for (const bool cut : {true, false}) {
    // The two arrays differ in length and so in type; the spans give both branches of the
    // conditional a common one.
    for (const Case& c :
         cut ? std::span<const Case>(cut_back) : std::span<const Case>(left_alone)) {
      SCOPED_TRACE(c.what);
      Channels ch;
      ch.fake.files[kLog].content = c.content;
      ch.open_log();
      ch.print(log_line("NEXT"));
      ch.layer.close(1);
      EXPECT_EQ(ch.fake.files.at(kLog).content, c.content.substr(0, c.kept) + log_line("NEXT"));
      // Content alone would not show a cut to the length the log already has, so the calls are
      // counted as well.
      EXPECT_EQ(count_calls(ch.fake, "truncate"), cut ? 1 : 0);
      EXPECT_EQ(ch.fake.open_handles(), 0);
    }
  }
}

// The cut moves the end from 106 to 53, and with it the last 128 characters, so the search for the
// append point seeks and reads again instead of using what the first read brought.
TEST(LogRepairTest, OnlyUnderTheLockAndBeforeTheAppendPoint) {
  const std::string log = log_line("JOE") + std::string(53, '\0');
  Channels ch;
  ch.fake.files[kLog].content = log;
  ch.open_log();
  EXPECT_EQ(ch.fake.calls,
            (std::vector<std::string>{"open " + kLog, "device_info 5", "lock 5", "seek 5 0 end",
                                      "seek 5 0 start", "read 5 512", "truncate 5 53",
                                      "seek 5 0 start", "read 5 512", "seek 5 53 start"}));
  ch.layer.close(1);

  // Where the file system cannot lock, another run may be writing that tail.
  Channels unlocked;
  unlocked.fake.files[kLog].content = log;
  unlocked.fake.files[kLog].lock_error = {host::dos::kInvalidFunction, host::dos::kInvalidFunction};
  unlocked.open_log();
  unlocked.print("X");
  unlocked.layer.close(1);
  // Without a lock the zero bytes stay and the new text goes behind them.
  EXPECT_EQ(unlocked.fake.files.at(kLog).content, log + "X");
  EXPECT_EQ(count_calls(unlocked.fake, "truncate"), 0);
}

TEST(LogRepairTest, TailNotReadWholeIsNotCut) {
  // The reads stop at a zero-filled tail that is not the log's end: the
  // characters after it were never seen.
  const std::string log = std::string(18, 'x') + "\r\n" + log_line("JOE") + std::string(10, '\0') +
                          std::string(45, 'T');
  // 20 characters of filler, 53 of the line, 10 zeros and 45 more add up to 128, so the scan
  // starts at 0 and takes in the whole log.
  ASSERT_EQ(log.size(), 128u);
  Channels ch;
  ch.fake.files[kLog].content = log;
  // 83 is just where the zeros end. What was read looks like a line with a zero-filled tail, and a
  // cut to 73 would take the 45 unread characters with it. The repair must compare the amount read
  // with the length of the log.
  ch.fake.files[kLog].read_limit = 83;
  ch.open_log();
  ch.print("Z");
  ch.layer.close(1);
  EXPECT_EQ(count_calls(ch.fake, "truncate"), 0);
  EXPECT_EQ(ch.fake.files.at(kLog).content, log + "Z");
}

// An error during the repair fails the open as any other positioning error does, rather than going
// on with a log in an unknown state.
TEST(LogRepairTest, FailuresOfTheCutBack) {
  const struct {
    const char* what;
    std::string content;
    // The cut is call 6, and the new search for the append point makes the seek 7 and the read 8.
    // `device_info` appears in the list of calls but is not counted here.
    int fail_at;  // counted: open, lock, seek to the end, seek, read, ...
    host::Codes status;
    int error;
  } cases[] = {
      {"the cut refused", log_line("JOE") + std::string(53, '\0'), 6, {5, 5}, 75},
      {"the cut on a locked range", log_line("JOE") + std::string(53, '\0'), 6, {5, 33}, 70},
      {"the seek after the cut", log_line("JOE") + std::string(53, '\0'), 7, {25, 25}, 63},
      {"the read after the cut", log_line("JOE") + std::string(53, '\0'), 8, {5, 5}, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channels ch;
    ch.fake.files[kLog].content = c.content;
    ch.fake.fail_at = c.fail_at;
    ch.fake.fail_status = c.status;
    EXPECT_EQ(raised([&] { ch.open_log(); }), c.error);
    // Shows that the error came from the planned call; without the fault the repair would have
    // succeeded.
    EXPECT_TRUE(ch.fake.fault_fired);
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_EQ(ch.fake.locked_handles(), 0);
  }
}

}  // namespace
}  // namespace kestrin
