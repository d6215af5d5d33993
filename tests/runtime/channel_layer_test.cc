// The channel layer through the fake host: opens and their errors, the append
// point, counted reads, printing, closing, and devices.
#include "runtime/channel_layer.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fake_host.h"
#include "run_helpers.h"
#include "runtime/print_statements.h"

namespace kestrin {
namespace {

using test_support::count_calls;
using test_support::raised;

const std::string kLog = "C:\\WORK\\MYLOG.TXT";
const std::string kMessages = "C:\\WORK\\MESSAGES";
const std::string kTty = "C:\\WORK\\TTY";

struct Channels {
  host::FakeHost fake;
  ChannelLayer layer{fake};

  void open_log() { layer.open("mylog.txt", 1, kDefaultRecordLength, kModeAppend); }
  void open_messages() { layer.open("messages", 1, kDefaultRecordLength, kModeInput); }

  // One print statement of raw characters to `number`.
  void print(std::string_view characters, int number = 1) {
    layer.select_output(number);
    for (char c : characters) layer.write_character(c);
    layer.end_of_print_statement();
  }

  // The calls made since `mark` calls had been logged.
  [[nodiscard]] std::vector<std::string> calls_since(std::size_t mark) const {
    return {fake.calls.begin() + static_cast<std::ptrdiff_t>(mark), fake.calls.end()};
  }
};

// Bytes 0-255 over and over, without a 0x1A, which would end a disk file.
std::string file_bytes(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<char>(i % 256);
    out += c == 0x1A ? 'z' : c;
  }
  return out;
}

std::string status_text(const host::Status& s) {
  return "{" + std::to_string(static_cast<int>(s.error)) + "," +
         std::to_string(static_cast<int>(s.extended)) + "}";
}

TEST(ChannelOpenTest, ChecksRunInOrderAndLeaveNothingOpen) {
  const struct {
    std::string name;
    int number;
    int record_length;
    bool channel_1_open;
    int error;
  } cases[] = {
      {"", 0, -1, false, 52},           {"", 1, 0, true, 52},
      {"*.TXT", 0, -1, false, 64},      {"C:\\..\\X", 256, 0, false, 64},
      {"B:X", 0, -1, false, 68},        {"messages", 0, -1, false, 52},
      {"messages", 256, -1, false, 52}, {"messages", -1, -1, false, 52},
      {"messages", 1, 0, true, 55},     {"messages", 1, -1, true, 55},
      {"messages", 2, 0, false, 5},     {"messages", 2, -2, false, 5},
      {"KYBD:", 2, 0, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\" on " + std::to_string(c.number) + ", record length " +
                 std::to_string(c.record_length));
    Channels ch;
    ch.fake.files[kMessages].content = file_bytes(256);
    ch.fake.devices[host::Device::kKeyboard];
    if (c.channel_1_open) ch.open_messages();
    const std::size_t mark = ch.fake.calls.size();
    EXPECT_EQ(raised([&] { ch.layer.open(c.name, c.number, c.record_length, kModeInput); }),
              c.error);
    EXPECT_TRUE(ch.calls_since(mark).empty()) << "refused before the host is asked";
    EXPECT_EQ(ch.fake.open_handles(), c.channel_1_open ? 1 : 0);
    EXPECT_EQ(ch.layer.is_open(c.number), c.channel_1_open && c.number == 1);
  }
}

TEST(ChannelOpenTest, GivenRecordLengthIsTheBufferSize) {
  Channels ch;
  ch.fake.files[kMessages].content = file_bytes(300);
  ch.layer.open("messages", 7, 100, kModeInput);
  EXPECT_EQ(ch.layer.read_characters(250, 7), file_bytes(250));
  EXPECT_EQ(count_calls(ch.fake, "read 5 100"), 3);
}

TEST(ChannelOpenTest, InputOpenErrors) {
  const struct {
    std::string name;
    host::Codes open_error;  // {0,0}: the file as the fake finds it
    int error;
  } cases[] = {
      {"missing", {}, 53},       {"\\NOPE\\X", {}, 76},     {"..\\WORK", {}, 75},  // a directory
      {"messages", {2, 2}, 53},  {"messages", {3, 3}, 76},  {"messages", {5, 5}, 75},
      {"messages", {5, 32}, 70}, {"messages", {5, 33}, 70}, {"messages", {31, 31}, 53},
      {"messages", {4, 4}, 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + status_text(c.open_error));
    Channels ch;
    ch.fake.files[kMessages].open_error = c.open_error;
    EXPECT_EQ(raised([&] { ch.layer.open(c.name, 1, kDefaultRecordLength, kModeInput); }), c.error);
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_EQ(count_calls(ch.fake, "create"), 0);
  }
}

TEST(ChannelAppendOpenTest, CreatesAMissingFileThatThenHoldsExactlyWhatWasPrinted) {
  Channels ch;
  ch.open_log();
  EXPECT_EQ(ch.fake.calls[0], "open " + kLog);
  EXPECT_EQ(ch.fake.calls[1], "create " + kLog);
  EXPECT_EQ(ch.fake.calls[2], "open " + kLog);
  ch.print("line\r\n");
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.files.at(kLog).content, "line\r\n");
  EXPECT_EQ(ch.fake.open_handles(), 0);
  EXPECT_EQ(ch.fake.locked_handles(), 0);
}

TEST(ChannelAppendOpenTest, OpenAndCreateErrors) {
  const struct {
    const char* what;
    host::Codes open_error, create_error;
    int error;
  } cases[] = {
      {"path not found", {3, 3}, {}, 76},
      {"access denied", {5, 5}, {}, 75},
      {"sharing violation", {5, 32}, {}, 70},
      {"lock violation", {5, 33}, {}, 70},
      {"other open error", {31, 31}, {}, 75},
      {"create: directory full", {2, 2}, {5, 82}, 67},
      {"create: access denied", {2, 2}, {5, 5}, 75},
      {"create: file not found", {2, 2}, {2, 2}, 53},
      {"create: other error", {2, 2}, {3, 3}, 75},
      {"repeated open: still not found", {2, 2}, {}, 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channels ch;
    ch.fake.files[kLog].open_error = c.open_error;
    ch.fake.files[kLog].create_error = c.create_error;
    EXPECT_EQ(raised([&] { ch.open_log(); }), c.error);
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
  }
}

TEST(ChannelAppendOpenTest, RepeatedOpenFailingAfterTheCreate) {
  const struct {
    host::Codes status;
    int error;
  } cases[] = {{{5, 5}, 75}, {{5, 32}, 70}, {{5, 33}, 70}, {{2, 2}, 53}, {{31, 31}, 75}};
  for (const auto& c : cases) {
    SCOPED_TRACE(status_text(c.status));
    Channels ch;
    ch.fake.fail_at = 3;  // open, create, open
    ch.fake.fail_status = c.status;
    EXPECT_EQ(raised([&] { ch.open_log(); }), c.error);
    EXPECT_EQ(ch.fake.calls.back(), "open " + kLog);
    EXPECT_EQ(ch.fake.files.at(kLog).content, "") << "the created file stays, empty";
    EXPECT_EQ(ch.fake.open_handles(), 0);
  }
}

TEST(ChannelAppendOpenTest, LocksBeforeLookingForTheAppendPoint) {
  Channels ch;
  ch.fake.files[kLog].content = "old\r\n";
  ch.open_log();
  EXPECT_EQ(ch.fake.last_lock_timeout_ms, 10'000);
  EXPECT_EQ(ch.fake.locked_handles(), 1);
  const std::vector<std::string> expected = {"open " + kLog, "device_info 5", "lock 5",
                                             "seek 5 0 end"};
  EXPECT_EQ(std::vector<std::string>(ch.fake.calls.begin(), ch.fake.calls.begin() + 4), expected);
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.locked_handles(), 0);
}

TEST(ChannelAppendOpenTest, LockTimeoutIsPermissionDeniedWithNothingLeft) {
  Channels ch;
  ch.fake.files[kLog].content = "old\r\n";
  ch.fake.files[kLog].lock_error = host::Codes{5, 33};
  EXPECT_EQ(raised([&] { ch.open_log(); }), error::kPermissionDenied);
  EXPECT_EQ(ch.fake.calls,
            (std::vector<std::string>{"open " + kLog, "device_info 5", "lock 5", "close 5"}));
  EXPECT_EQ(ch.fake.open_handles(), 0);
  EXPECT_EQ(ch.fake.locked_handles(), 0);
  EXPECT_FALSE(ch.layer.is_open(1));
  EXPECT_EQ(ch.fake.files.at(kLog).content, "old\r\n");
}

TEST(ChannelAppendOpenTest, FileSystemWithoutLocksGetsTheLineUnlocked) {
  Channels ch;
  ch.fake.files[kLog].content = "old\r\n";
  ch.fake.files[kLog].lock_error = {host::dos::kInvalidFunction, host::dos::kInvalidFunction};
  ch.open_log();
  EXPECT_EQ(ch.fake.locked_handles(), 0);
  ch.print("new\r\n");
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.files.at(kLog).content, "old\r\nnew\r\n");
  EXPECT_EQ(ch.fake.open_handles(), 0);
}

TEST(ChannelAppendOpenTest, AppendPoint) {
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
    ch.layer.close(1);
    EXPECT_EQ(ch.fake.files.at(kLog).content, c.expected);
    EXPECT_EQ(ch.fake.open_handles(), 0);
  }
}

TEST(ChannelAppendOpenTest, LargeLogIsReadOnlyInItsLast128Characters) {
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

TEST(ChannelAppendOpenTest, LogCutShortDuringTheScanEndsTheScan) {
  Channels ch;
  ch.fake.files[kLog].content = std::string(100, 'x');
  ch.fake.files[kLog].read_limit = 10;
  // Open, lock, two seeks, the read of 10 characters, the empty read and the
  // seek to the append point: a scan that went on reading would be struck here.
  ch.fake.fail_at = 8;
  ch.fake.fail_status = host::Codes{5, 5};
  EXPECT_EQ(raised([&] { ch.open_log(); }), std::nullopt);
  EXPECT_FALSE(ch.fake.fault_fired);
  EXPECT_EQ(count_calls(ch.fake, "read"), 2);
  ch.fake.fail_at = 0;
  ch.print("Z");
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.files.at(kLog).content, std::string(100, 'x') + "Z");
}

TEST(ChannelAppendOpenTest, FailuresWhilePositioning) {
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

TEST(ChannelAppendOpenTest, SameFileOnAnotherChannelIsAlreadyOpen) {
  for (const std::uint16_t first_mode : {kModeAppend, kModeInput}) {
    SCOPED_TRACE(first_mode == kModeAppend ? "first for append" : "first for input");
    Channels ch;
    ch.fake.files[kLog].content = "old\r\n";
    ch.layer.open("MYLOG.TXT ", 1, kDefaultRecordLength, first_mode);
    EXPECT_EQ(raised([&] { ch.layer.open("mylog.txt", 2, kDefaultRecordLength, kModeAppend); }),
              error::kFileAlreadyOpen);
    EXPECT_FALSE(ch.layer.is_open(2));
    EXPECT_EQ(ch.fake.open_handles(), 1);
  }
  Channels readers;
  readers.fake.files[kLog].content = "old\r\n";
  readers.layer.open("MYLOG.TXT ", 1, kDefaultRecordLength, kModeInput);
  readers.layer.open("mylog.txt", 2, kDefaultRecordLength, kModeInput);
  EXPECT_EQ(readers.fake.open_handles(), 2) << "two readers of one file are allowed";
}

TEST(ChannelReadTest, CountedReadsOfAWholeFile) {
  Channels ch;
  ch.fake.files[kMessages].content = file_bytes(5 * 128);
  ch.open_messages();
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE("read " + std::to_string(k + 1));
    EXPECT_EQ(ch.layer.read_characters(128, 1), file_bytes(5 * 128).substr(k * 128u, 128));
  }
  EXPECT_EQ(ch.layer.read_characters(0, 1), "") << "a read of 0 at the end is empty";
  EXPECT_EQ(raised([&] { ch.layer.read_characters(1, 1); }), error::kInputPastEnd);
}

TEST(ChannelReadTest, EndOfFileBeforeTheLastCharacter) {
  const struct {
    const char* what;
    std::string content;
    int failing_read;
  } cases[] = {
      {"one character short", file_bytes(5 * 128 - 1), 5},
      {"0x1A at 300", file_bytes(300) + "\x1A" + file_bytes(979), 3},
      {"0x1A first", "\x1A" + file_bytes(1000), 1},
      {"empty", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channels ch;
    ch.fake.files[kMessages].content = c.content;
    ch.open_messages();
    for (int k = 1; k < c.failing_read; ++k) {
      EXPECT_EQ(ch.layer.read_characters(128, 1).size(), 128u);
    }
    EXPECT_EQ(raised([&] { ch.layer.read_characters(128, 1); }), error::kInputPastEnd);
    EXPECT_TRUE(ch.layer.is_open(1)) << "the channel stays open for program end";
    const int host_reads = count_calls(ch.fake, "read");
    EXPECT_EQ(raised([&] { ch.layer.read_characters(1, 1); }), error::kInputPastEnd);
    EXPECT_EQ(ch.layer.read_characters(0, 1), "");
    EXPECT_EQ(count_calls(ch.fake, "read"), host_reads) << "end of file is final";
  }
}

TEST(ChannelReadTest, OneHostReadPer512Characters) {
  Channels ch;
  ch.fake.files[kMessages].content = file_bytes(1280);
  ch.open_messages();
  for (int k = 0; k < 10; ++k) ch.layer.read_characters(128, 1);
  EXPECT_EQ(count_calls(ch.fake, "read"), 3);
  EXPECT_EQ(count_calls(ch.fake, "read 5 512"), 3);
}

TEST(ChannelReadTest, BadCountsAndChannels) {
  Channels ch;
  ch.fake.files[kMessages].content = file_bytes(128);
  ch.open_messages();
  EXPECT_EQ(ch.layer.read_characters(0, 1), "");
  EXPECT_EQ(count_calls(ch.fake, "read"), 0) << "a read of 0 reads nothing";
  EXPECT_EQ(raised([&] { ch.layer.read_characters(-1, 1); }), error::kIllegalFunctionCall);
  EXPECT_EQ(raised([&] { ch.layer.read_characters(1, 2); }), error::kBadFileNameOrNumber);
  EXPECT_EQ(raised([&] { ch.layer.read_characters(1, 0); }), error::kBadFileNameOrNumber);

  Channels log;
  log.open_log();
  EXPECT_EQ(raised([&] { log.layer.read_characters(1, 1); }), error::kInputPastEnd);
  EXPECT_EQ(raised([&] { log.layer.read_characters(0, 1); }), error::kInputPastEnd);
}

TEST(ChannelReadTest, ReadFailureLeavesTheChannelOpen) {
  const struct {
    host::Codes status;
    int error;
  } cases[] = {{{5, 5}, 75}, {{5, 32}, 70}, {{31, 31}, 75}};
  for (const auto& c : cases) {
    SCOPED_TRACE(status_text(c.status));
    Channels ch;
    ch.fake.files[kMessages].content = file_bytes(128);
    ch.fake.files[kMessages].read_error = c.status;
    ch.open_messages();
    EXPECT_EQ(raised([&] { ch.layer.read_characters(128, 1); }), c.error);
    EXPECT_TRUE(ch.layer.is_open(1));
    ch.layer.close_all();
    EXPECT_EQ(ch.fake.open_handles(), 0);
  }
}

TEST(ChannelPrintTest, SelectOutputChecks) {
  Channels ch;
  ch.fake.files[kMessages].content = file_bytes(128);
  ch.open_messages();
  EXPECT_EQ(raised([&] { ch.layer.select_output(1); }), error::kBadFileMode);
  EXPECT_EQ(raised([&] { ch.layer.select_output(2); }), error::kBadFileNameOrNumber);
  EXPECT_EQ(raised([&] { ch.layer.select_output(0); }), error::kBadFileNameOrNumber);
  EXPECT_EQ(raised([&] { ch.layer.select_output(256); }), error::kBadFileNameOrNumber);
}

TEST(ChannelPrintTest, DiskOutputWaitsForTheCloseOrAFullBuffer) {
  Channels ch;
  ch.open_log();
  ch.print("short line\r\n");
  EXPECT_EQ(ch.fake.files.at(kLog).content, "") << "not written at the end of the statement";
  ch.print(std::string(600, 'x'));
  EXPECT_EQ(count_calls(ch.fake, "write"), 1);
  EXPECT_EQ(ch.fake.files.at(kLog).content.size(), 512u);
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.files.at(kLog).content, "short line\r\n" + std::string(600, 'x'));
  EXPECT_EQ(count_calls(ch.fake, "write"), 2);
}

TEST(ChannelCloseTest, NumberNotOpenIsPassedOver) {
  Channels ch;
  for (const int number : {0, 1, 2, 255, 256, -1}) {
    EXPECT_EQ(raised([&] { ch.layer.close(number); }), std::nullopt) << number;
  }
  ch.layer.close_all();
  EXPECT_TRUE(ch.fake.calls.empty());
}

TEST(ChannelCloseTest, CloseAllWritesOutWhatIsLeft) {
  Channels ch;
  ch.fake.files[kMessages].content = file_bytes(128);
  ch.open_messages();
  ch.layer.open("mylog.txt", 200, kDefaultRecordLength, kModeAppend);
  ch.print("left\r\n", 200);
  ch.layer.close_all();
  EXPECT_EQ(ch.fake.files.at(kLog).content, "left\r\n");
  EXPECT_FALSE(ch.layer.is_open(1));
  EXPECT_FALSE(ch.layer.is_open(200));
  EXPECT_EQ(ch.fake.open_handles(), 0);
}

TEST(ChannelCloseTest, FailedCloseReleasesTheChannel) {
  Channels ch;
  ch.fake.files[kLog].content = "old\r\n";
  ch.fake.files[kLog].close_error = host::Codes{5, 5};
  ch.layer.open("mylog.txt", 1, kDefaultRecordLength, kModeInput);
  EXPECT_EQ(raised([&] { ch.layer.close(1); }), error::kPathFileAccess);
  EXPECT_FALSE(ch.layer.is_open(1));
  EXPECT_EQ(ch.fake.open_handles(), 0);
}

TEST(ChannelWriteOutTest, ShortWritePutsTheLogBackAsItWasAtTheOpen) {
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
    ch.fake.fail_status = {};
    ch.fake.fail_short_count = 20;
    EXPECT_EQ(raised([&] { ch.layer.close(1); }), error::kDiskFull);
    EXPECT_TRUE(ch.fake.fault_fired);
    EXPECT_EQ(ch.fake.files.at(kLog).content, c.content.value_or(""));
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_EQ(ch.fake.locked_handles(), 0);
    const int writes = count_calls(ch.fake, "write");
    ch.layer.close_all();
    EXPECT_EQ(count_calls(ch.fake, "write"), writes) << "the buffer is not written again";
    EXPECT_EQ(count_calls(ch.fake, "write 5 53"), 1);
  }
}

TEST(ChannelWriteOutTest, FullDiskAsAWriteLimit) {
  Channels ch;
  ch.fake.files[kLog].content = "OLD LINE\r\n";
  ch.fake.files[kLog].write_limit = 20;
  ch.open_log();
  ch.print(std::string(51, 'L') + "\r\n");
  EXPECT_EQ(raised([&] { ch.layer.close(1); }), error::kDiskFull);
  EXPECT_EQ(ch.fake.files.at(kLog).content, "OLD LINE\r\n");
  EXPECT_EQ(ch.fake.open_handles(), 0);
}

TEST(ChannelWriteOutTest, PutBackThatFailsStillReportsDiskFull) {
  Channels ch;
  ch.fake.files[kLog].content = "OLD LINE\r\n";
  ch.fake.files[kLog].write_limit = 20;
  ch.fake.files[kLog].truncate_error = host::Codes{5, 5};
  ch.open_log();
  ch.print(std::string(51, 'L') + "\r\n");
  EXPECT_EQ(raised([&] { ch.layer.close(1); }), error::kDiskFull);
  EXPECT_EQ(ch.fake.open_handles(), 0);
}

TEST(ChannelWriteOutTest, OtherWriteFailures) {
  const struct {
    host::Codes status;
    int error;
  } cases[] = {{{5, 5}, 75}, {{31, 31}, 75}, {{5, 33}, 70}};
  for (const auto& c : cases) {
    SCOPED_TRACE(status_text(c.status));
    Channels ch;
    ch.fake.files[kLog].content = "OLD LINE\r\n";
    ch.fake.files[kLog].write_error = c.status;
    ch.open_log();
    ch.print("new\r\n");
    EXPECT_EQ(raised([&] { ch.layer.close(1); }), c.error);
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_EQ(ch.fake.files.at(kLog).content, "OLD LINE\r\n");
    const int writes = count_calls(ch.fake, "write");
    ch.layer.close_all();
    EXPECT_EQ(count_calls(ch.fake, "write"), writes);
  }
}

// A log line as the log entry writes it.
std::string log_line(std::string_view name, std::string_view time = "12:34:56",
                     std::string_view date = "01-05-2000") {
  std::string line(name.substr(0, 31));
  line.resize(31, ' ');
  return line + " " + std::string(time) + " " + std::string(date) + "\r\n";
}

// `count` log lines, each with its own name.
std::string log_lines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += log_line("USER " + std::to_string(i));
  return out;
}

TEST(ChannelFlushTest, LogIsFlushedAfterItsLineAndBeforeTheClose) {
  Channels ch;
  ch.fake.files[kLog].content = "old\r\n";
  ch.open_log();
  ch.print(log_line("JANE"));
  const std::size_t mark = ch.fake.calls.size();
  ch.layer.close(1);
  EXPECT_EQ(ch.calls_since(mark), (std::vector<std::string>{"write 5 53", "flush 5", "close 5"}));
  EXPECT_EQ(ch.fake.flushes, 1);

  // Only a disk file written in append mode: not a file read, not a device.
  Channels other;
  other.fake.files[kMessages].content = file_bytes(128);
  other.fake.files[kTty].character_device = true;
  other.open_messages();
  other.layer.open("tty", 2, kDefaultRecordLength, kModeAppend);
  other.print("line\r\n", 2);
  other.layer.close_all();
  EXPECT_EQ(count_calls(other.fake, "flush"), 0);
}

TEST(ChannelFlushTest, FailedFlushIsAFailedWriteAndPutsTheLogBack) {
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
TEST(ChannelFlushTest, WriteBackThatFailsCutsTheLogAtTheAppendPoint) {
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
    EXPECT_EQ(ch.fake.counted_calls.at(counted + (std::string(failing) == "seek" ? 3 : 4))
                  .rfind(failing, 0),
              0u);
    EXPECT_EQ(ch.fake.files.at(kLog).content, old_lines);
    EXPECT_EQ(ch.fake.open_handles(), 0);
  }
}

// The flush has put the line on the disk and the close gives up the lock
// whatever it answers: the line is logged, and a caller told otherwise would
// log it twice.
TEST(ChannelCloseTest, LogWhoseCloseFailsAfterTheFlushKeepsItsLine) {
  for (const host::Codes status : {host::Codes{5, 5}, host::Codes{31, 31}, host::Codes{39, 39}}) {
    SCOPED_TRACE(status_text(status));
    Channels ch;
    ch.fake.files[kLog].content = "old\r\n";
    ch.open_log();
    ch.print(log_line("JANE"));
    // The close is the call after the write and the flush.
    ch.fake.fail_at = ch.fake.file_calls + 3;
    ch.fake.fail_status = status;
    EXPECT_EQ(raised([&] { ch.layer.close(1); }), std::nullopt);
    EXPECT_TRUE(ch.fake.fault_fired);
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
  archive.resize(10240, '\0');
  return archive;
}

// A message file as some BBS programs keep it: 128-character records, each
// a name and a line end padded with zero bytes.
std::string nul_padded_records() {
  std::string out;
  for (const char* name : {"SYSOP", "JANE DOE", "GUEST"}) {
    std::string one = std::string(name) + "\r\n";
    one.resize(128, '\0');
    out += one;
  }
  return out;
}

TEST(ChannelRepairTest, OnlyWhatACutOfTheLastWriteLeavesIsCutBack) {
  const std::string lines = log_lines(3);
  const std::string line = log_line("JOE");
  const std::string torn = log_line("TORN");
  const std::string zeros(53, '\0');
  const std::string page = log_lines(77).substr(0, 4096 - 15);  // 77 lines end at 4081
  const auto line_before = [&](std::string_view time, std::string_view date) {
    return ending_at(4096, log_line("JOE", time, date) + torn.substr(0, 15));
  };
  struct Case {
    const char* what;
    std::string content;
    std::size_t kept;  // characters of `content` before the new line
  };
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
    for (const Case& c :
         cut ? std::span<const Case>(cut_back) : std::span<const Case>(left_alone)) {
      SCOPED_TRACE(c.what);
      Channels ch;
      ch.fake.files[kLog].content = c.content;
      ch.open_log();
      ch.print(log_line("NEXT"));
      ch.layer.close(1);
      EXPECT_EQ(ch.fake.files.at(kLog).content, c.content.substr(0, c.kept) + log_line("NEXT"));
      EXPECT_EQ(count_calls(ch.fake, "truncate"), cut ? 1 : 0);
      EXPECT_EQ(ch.fake.open_handles(), 0);
    }
  }
}

TEST(ChannelRepairTest, OnlyUnderTheLockAndBeforeTheAppendPoint) {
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
  EXPECT_EQ(unlocked.fake.files.at(kLog).content, log + "X");
  EXPECT_EQ(count_calls(unlocked.fake, "truncate"), 0);
}

TEST(ChannelRepairTest, TailNotReadWholeIsNotCut) {
  // The reads stop at a zero-filled tail that is not the log's end: the
  // characters after it were never seen.
  const std::string log = std::string(18, 'x') + "\r\n" + log_line("JOE") + std::string(10, '\0') +
                          std::string(45, 'T');
  ASSERT_EQ(log.size(), 128u);
  Channels ch;
  ch.fake.files[kLog].content = log;
  ch.fake.files[kLog].read_limit = 83;
  ch.open_log();
  ch.print("Z");
  ch.layer.close(1);
  EXPECT_EQ(count_calls(ch.fake, "truncate"), 0);
  EXPECT_EQ(ch.fake.files.at(kLog).content, log + "Z");
}

TEST(ChannelRepairTest, FailuresOfTheCutBack) {
  const struct {
    const char* what;
    std::string content;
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
    EXPECT_TRUE(ch.fake.fault_fired);
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_EQ(ch.fake.locked_handles(), 0);
  }
}

TEST(ChannelDeviceTest, CharacterDeviceUnderAFileName) {
  Channels ch;
  host::FakeFile& tty = ch.fake.files[kTty];
  tty.character_device = true;
  ch.layer.open("tty", 1, kDefaultRecordLength, kModeAppend);
  EXPECT_EQ(count_calls(ch.fake, "set_raw 5"), 1);
  EXPECT_EQ(count_calls(ch.fake, "lock"), 0) << "no append point on a device";
  EXPECT_EQ(count_calls(ch.fake, "seek"), 0);
  ch.print(
      "A\x1A"
      "B\r\n");
  EXPECT_EQ(ch.fake.files.at(kTty).content, "AB\r\n") << "written out at the end of the statement";
  ch.print("C\r\n");
  EXPECT_EQ(ch.fake.files.at(kTty).content, "AB\r\nC\r\n");
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.files.at(kTty).content, "AB\r\nC\r\n");
  EXPECT_EQ(ch.fake.open_handles(), 0);

  Channels in;
  in.fake.files[kTty].character_device = true;
  in.fake.files[kTty].input = "X\x1AY";
  in.layer.open("tty", 1, kDefaultRecordLength, kModeInput);
  EXPECT_EQ(in.layer.read_characters(3, 1), "X\x1AY") << "0x1A is data on a device";
  EXPECT_EQ(count_calls(in.fake, "read 5 1"), 3);
}

TEST(ChannelDeviceTest, TerminalUnderAFileNameIsDrawnAsTheScreenDraws) {
  // Escape sequences, C1 controls and cursor codes in a user name never reach
  // a terminal as controls; a device that is no terminal takes them raw.
  const std::string name = "\x1b[2J\x1b]0;t\x07\x9b\x0b\x0c\x1c\x1f\x7f\xc9";
  const struct {
    bool terminal;
    bool utf8;
    std::string shown;
  } cases[] = {
      {true, true, "←[2J←]0;t\x07¢⌂╔"},
      {true, false, "?[2J?]0;t\x07??\xc9"},
      {false, true, name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "device") + (c.utf8 ? " utf8" : ""));
    Channels ch;
    ch.fake.utf8 = c.utf8;
    host::FakeFile& tty = ch.fake.files[kTty];
    tty.character_device = true;
    tty.console_output = c.terminal;
    tty.console_input = c.terminal;
    ch.layer.open("tty", 1, kDefaultRecordLength, kModeAppend);
    ch.print(name + "\r\n");
    EXPECT_EQ(ch.fake.files.at(kTty).content, c.shown + "\r\n");
  }

  // A TAB draws blanks to the next stop, counted from the last carriage
  // return; a line feed alone keeps the column.
  Channels tabs;
  tabs.fake.files[kTty].character_device = true;
  tabs.fake.files[kTty].console_output = true;
  tabs.layer.open("tty", 1, kDefaultRecordLength, kModeAppend);
  tabs.print("ABC\tD\nE\t\r\tF\rGH\tI\r\n");
  EXPECT_EQ(tabs.fake.files.at(kTty).content, "ABC     D\nE      \r        F\rGH      I\r\n");
}

TEST(ChannelDeviceTest, CharacterDeviceFailures) {
  for (const std::uint16_t mode : {kModeInput, kModeAppend}) {
    SCOPED_TRACE(mode == kModeInput ? "input" : "append");
    Channels ch;
    ch.fake.files[kTty].character_device = true;
    ch.fake.files[kTty].raw_error = host::Codes{5, 5};
    EXPECT_EQ(raised([&] { ch.layer.open("tty", 1, kDefaultRecordLength, mode); }),
              error::kDeviceIoError);
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_FALSE(ch.layer.is_open(1));
  }

  Channels full;
  full.fake.files[kTty].character_device = true;
  full.fake.files[kTty].write_limit = 1;
  full.layer.open("tty", 1, kDefaultRecordLength, kModeAppend);
  EXPECT_EQ(raised([&] { full.print("AB\r\n"); }), error::kDeviceIoError);
  EXPECT_FALSE(full.layer.is_open(1));
  EXPECT_EQ(full.fake.open_handles(), 0);

  Channels unreadable;
  unreadable.fake.files[kTty].character_device = true;
  unreadable.fake.files[kTty].read_error = host::Codes{5, 5};
  unreadable.layer.open("tty", 1, kDefaultRecordLength, kModeInput);
  EXPECT_EQ(raised([&] { unreadable.layer.read_characters(1, 1); }), error::kDeviceIoError);
}

TEST(ChannelDeviceTest, DevicesThatRefuseTheMode) {
  const struct {
    std::string name;
    std::uint16_t mode;
    int error;
  } cases[] = {
      {"KYBD:", kModeAppend, 54},           {"SCRN:", kModeInput, 54},
      {"SCRN:", kModeAppend, 54},           {"CONS:", kModeAppend, 54},
      {"LPT1:", kModeAppend, 54},           {"lpt2:", kModeInput, 54},
      {"LPT3:", kModeAppend, 54},           {"PIPE:", kModeInput, 68},
      {"PIPE:", kModeAppend, 68},           {"COM1:fast", kModeAppend, 64},
      {"COM1:9600,X", kModeAppend, 64},     {"COM2:9600,N,9", kModeInput, 64},
      {"COM1:9600,N,8,3", kModeAppend, 64}, {"COM1:9600,N,8,1,1", kModeAppend, 64},
      {"COM1:7X", kModeAppend, 64},         {"COM1:0", kModeAppend, 64},
      {"COM1:-9600", kModeAppend, 64},      {"COM1:9600,N,4", kModeAppend, 64},
      {"COM1:9600,N,8,0", kModeAppend, 64}, {"COM2:9600,EVEN", kModeAppend, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.mode == kModeInput ? " input" : " append"));
    Channels ch;
    ch.fake.devices[host::Device::kKeyboard];
    ch.fake.devices[host::Device::kCom1];
    ch.fake.devices[host::Device::kCom2];
    EXPECT_EQ(raised([&] { ch.layer.open(c.name, 1, kDefaultRecordLength, c.mode); }), c.error);
    EXPECT_TRUE(ch.fake.calls.empty()) << "refused before the device is touched";
    EXPECT_FALSE(ch.layer.is_open(1));
  }
}

TEST(ChannelDeviceTest, DeviceOpenErrors) {
  const struct {
    std::string name;
    bool present;
    host::Codes open_error;
    int error;
  } cases[] = {
      {"KYBD:", false, {}, 68},      {"COM2:", false, {}, 68},    {"COM1:", true, {13, 13}, 64},
      {"COM1:", true, {31, 31}, 57}, {"KYBD:", true, {5, 5}, 57},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + status_text(c.open_error));
    Channels ch;
    if (c.present) {
      ch.fake.devices[host::Device::kKeyboard].open_error = c.open_error;
      ch.fake.devices[host::Device::kCom1].open_error = c.open_error;
    }
    EXPECT_EQ(raised([&] { ch.layer.open(c.name, 1, kDefaultRecordLength, kModeInput); }), c.error);
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
  }
}

TEST(ChannelDeviceTest, KeyboardReadsKeysAsData) {
  Channels ch;
  ch.fake.devices[host::Device::kKeyboard].input = "a\x1A\r";
  ch.layer.open("kybd:", 1, kDefaultRecordLength, kModeInput);
  EXPECT_EQ(ch.layer.read_characters(3, 1), "a\x1A\r");
  EXPECT_EQ(raised([&] { ch.layer.select_output(1); }), error::kBadFileMode);
}

TEST(ChannelDeviceTest, SerialPortTakesItsOptionsAndEndsLinesWithCarriageReturnAlone) {
  host::FakeHost fake;
  fake.devices[host::Device::kCom1];
  ConsoleWriter console(fake, ConsoleForm::kStream, 80, false);
  ChannelLayer channels(fake);
  PrintStatements print(console, channels);
  channels.open("com1:9600,e,7,2", 1, kDefaultRecordLength, kModeAppend);
  EXPECT_EQ(fake.last_serial_options.speed, 9600);
  EXPECT_EQ(fake.last_serial_options.parity, 'E');
  EXPECT_EQ(fake.last_serial_options.data_bits, 7);
  EXPECT_EQ(fake.last_serial_options.stop_bits, 2);
  print.select_channel(1);
  print.text("ATZ", Follow::kEnd);
  EXPECT_EQ(fake.devices.at(host::Device::kCom1).content, "ATZ\r");
  print.select_channel(1);
  print.integer(5, Follow::kEnd);
  EXPECT_EQ(fake.devices.at(host::Device::kCom1).content, "ATZ\r 5 \r");
  channels.close(1);
  EXPECT_EQ(fake.open_handles(), 0);
  EXPECT_EQ(fake.console, "");

  // A blank at the end, as a name before another switch has it, is no option.
  for (const char* name : {"COM2:", "COM2: ", "COM2:  "}) {
    SCOPED_TRACE(name);
    host::FakeHost plain;
    plain.devices[host::Device::kCom2];
    ChannelLayer keep(plain);
    keep.open(name, 1, kDefaultRecordLength, kModeInput);
    EXPECT_FALSE(plain.last_serial_options.speed.has_value()) << "empty options keep the line";
    EXPECT_FALSE(plain.last_serial_options.parity.has_value());
    EXPECT_FALSE(plain.last_serial_options.data_bits.has_value());
    EXPECT_FALSE(plain.last_serial_options.stop_bits.has_value());
  }
  host::FakeHost blank;
  blank.devices[host::Device::kCom1];
  ChannelLayer trailing(blank);
  trailing.open("COM1:2400,N,8,1 ", 1, kDefaultRecordLength, kModeAppend);
  EXPECT_EQ(blank.last_serial_options.speed, 2400);
  EXPECT_EQ(blank.last_serial_options.stop_bits, 1);
}

}  // namespace
}  // namespace kestrin
