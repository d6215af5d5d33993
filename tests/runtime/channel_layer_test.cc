// The channel layer through the fake host: opens and their errors, the append
// point, counted reads, printing, closing, and devices.
#include "runtime/channel_layer.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "fake_host.h"
#include "run_helpers.h"
#include "runtime/print_statements.h"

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

// The rows pair several bad arguments to pin which check wins. The name is judged first: "*.TXT"
// on channel 0 gives 64, not 52. Next comes the channel number, then whether that channel is in
// use, and the record length last: "messages" on the open channel 1 with length 0 gives 55, while
// the same length on the free channel 2 gives 5.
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
    // Naming the entry is enough to make the keyboard present. The KYBD: row then gets its 5 from
    // the record length and not a 68 for a missing device.
    ch.fake.devices[host::Device::kKeyboard];
    if (c.channel_1_open) ch.open_messages();
    // Taken after the optional first open, so that only calls made by the refused open are looked
    // at.
    const std::size_t mark = ch.fake.calls.size();
    EXPECT_EQ(raised([&] { ch.layer.open(c.name, c.number, c.record_length, kModeInput); }),
              c.error);
    EXPECT_TRUE(ch.calls_since(mark).empty()) << "refused before the host is asked";
    EXPECT_EQ(ch.fake.open_handles(), c.channel_1_open ? 1 : 0);
    // This also asks about 0, -1 and 256, so is_open must answer false for numbers out of range
    // instead of using them as an index.
    EXPECT_EQ(ch.layer.is_open(c.number), c.channel_1_open && c.number == 1);
  }
}

TEST(ChannelOpenTest, GivenRecordLengthIsTheBufferSize) {
  Channels ch;
  ch.fake.files[kMessages].content = file_bytes(300);
  ch.layer.open("messages", 7, 100, kModeInput);
  // With a buffer of 100, the 250 characters need three fills (100, 200, 300). The last 50
  // characters of the third fill stay buffered.
  EXPECT_EQ(ch.layer.read_characters(250, 7), file_bytes(250));
  // The 5 is the handle of the first file that the fake opens, and the 100 is the size asked for.
  EXPECT_EQ(count_calls(ch.fake, "read 5 100"), 3);
}

TEST(ChannelOpenTest, InputOpenErrors) {
  // The second code refines the first: {5,5} is a plain refusal and gives 75, while {5,32} and
  // {5,33} mean that another user holds the file and give 70. Codes without a row of their own,
  // such as {31,31} and {4,4}, end as 53 here; an append open turns {31,31} into 75 instead.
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
    // The error is set on MESSAGES in every row, so the first three rows, which open other names,
    // depend on how the fake resolves those names.
    ch.fake.files[kMessages].open_error = c.open_error;
    EXPECT_EQ(raised([&] { ch.layer.open(c.name, 1, kDefaultRecordLength, kModeInput); }), c.error);
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
    // Opening for input must not bring a missing file into being; only the append open falls back
    // to a create.
    EXPECT_EQ(count_calls(ch.fake, "create"), 0);
  }
}

TEST(ChannelAppendOpenTest, CreatesAMissingFileThatThenHoldsExactlyWhatWasPrinted) {
  Channels ch;
  ch.open_log();
  // The first open finds no file, the create makes it, and the second open yields the handle that
  // the channel keeps. RepeatedOpenFailingAfterTheCreate counts on this order of three calls.
  EXPECT_EQ(ch.fake.calls[0], "open " + kLog);
  EXPECT_EQ(ch.fake.calls[1], "create " + kLog);
  EXPECT_EQ(ch.fake.calls[2], "open " + kLog);
  ch.print("line\r\n");
  // The close has to come before the content is checked, since a printed line stays in the buffer
  // until then.
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.files.at(kLog).content, "line\r\n");
  EXPECT_EQ(ch.fake.open_handles(), 0);
  EXPECT_EQ(ch.fake.locked_handles(), 0);
}

TEST(ChannelAppendOpenTest, OpenAndCreateErrors) {
  // Only an open that reports {2,2} leads on to the create, so the create rows all start with it.
  // The same code can mean different things in the two steps: {3,3} gives 76 from the open but 75
  // from the create. In the last row the create succeeds, but the open error is still set on the
  // file, so the second open fails with 53.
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
    // An error set on the file would already strike the first open. Counting calls lets that open
    // and the create go through and fails only the third call.
    ch.fake.fail_at = 3;  // open, create, open
    ch.fake.fail_status = c.status;
    EXPECT_EQ(raised([&] { ch.open_log(); }), c.error);
    EXPECT_EQ(ch.fake.calls.back(), "open " + kLog);
    // The failed open does not take back the create, so a later append open finds an empty file.
    EXPECT_EQ(ch.fake.files.at(kLog).content, "") << "the created file stays, empty";
    EXPECT_EQ(ch.fake.open_handles(), 0);
  }
}

// An append open needs the file to itself within the program, whichever mode the first channel
// uses. The two spellings, one in capitals with a blank at the end and one in small letters, must
// come out as the same file for the clash to be seen.
TEST(ChannelAppendOpenTest, SameFileOnAnotherChannelIsAlreadyOpen) {
  for (const std::uint16_t first_mode : {kModeAppend, kModeInput}) {
    SCOPED_TRACE(first_mode == kModeAppend ? "first for append" : "first for input");
    Channels ch;
    ch.fake.files[kLog].content = "old\r\n";
    ch.layer.open("MYLOG.TXT ", 1, kDefaultRecordLength, first_mode);
    EXPECT_EQ(raised([&] { ch.layer.open("mylog.txt", 2, kDefaultRecordLength, kModeAppend); }),
              error::kFileAlreadyOpen);
    EXPECT_FALSE(ch.layer.is_open(2));
    // The one handle left belongs to channel 1, so the refused open neither keeps a handle of its
    // own nor disturbs the first.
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
  // 640 characters are exactly five reads of 128. The first four use up one buffer of 512, and the
  // fifth needs a new fill. Because file_bytes puts 'z' in place of 0x1A, nothing ends the file
  // early.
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
  // A counted read gives all its characters or raises; it does not return a short string. With 639
  // characters, four reads succeed and the fifth finds only 127. With 0x1A at offset 300, the
  // third read covers 256 to 383 and meets the end after 44 characters.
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
    // The count is taken after the failed read, so the two reads below must be answered from the
    // remembered end of file. Asking for 0 characters still succeeds there.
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
  // 1280 characters come in as 512, 512 and 256. Each call asks for a full 512, and since the
  // program reads no further than the last character, no fourth call is made to find the end.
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

  // An append channel answers a read with "input past end", not with a bad file mode, and does so
  // even for a count of 0, which succeeds on an input channel.
  Channels log;
  log.open_log();
  EXPECT_EQ(raised([&] { log.layer.read_characters(1, 1); }), error::kInputPastEnd);
  EXPECT_EQ(raised([&] { log.layer.read_characters(0, 1); }), error::kInputPastEnd);
}

// A failed read keeps the channel and its handle, unlike a failed write, which gives up both. The
// close_all at the end shows that the channel can still be closed normally.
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
  // The channel is open, so its number passes; what is refused is printing to a channel opened for
  // input. The other three numbers fail because no channel is open under them.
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
  // The buffer holds 12 characters already, so 500 of the 600 fill it to 512 and force the one
  // write. The remaining 100 wait for the close, which makes the second write.
  ch.print(std::string(600, 'x'));
  EXPECT_EQ(count_calls(ch.fake, "write"), 1);
  EXPECT_EQ(ch.fake.files.at(kLog).content.size(), 512u);
  ch.layer.close(1);
  EXPECT_EQ(ch.fake.files.at(kLog).content, "short line\r\n" + std::string(600, 'x'));
  EXPECT_EQ(count_calls(ch.fake, "write"), 2);
}

// Closing is lenient where select_output and read_characters raise: even 256 and -1 are ignored,
// without a call to the host.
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
  // Channel 200 sits far from channel 1, so close_all has to cover the whole range of numbers, and
  // readers as well as writers.
  ch.layer.open("mylog.txt", 200, kDefaultRecordLength, kModeAppend);
  ch.print("left\r\n", 200);
  ch.layer.close_all();
  EXPECT_EQ(ch.fake.files.at(kLog).content, "left\r\n");
  EXPECT_FALSE(ch.layer.is_open(1));
  EXPECT_FALSE(ch.layer.is_open(200));
  EXPECT_EQ(ch.fake.open_handles(), 0);
}

// The channel is open for input and has nothing to write out, so the error comes from the host's
// close itself. The channel must still be given up, or its number would stay in use.
TEST(ChannelCloseTest, FailedCloseReleasesTheChannel) {
  Channels ch;
  ch.fake.files[kLog].content = "old\r\n";
  ch.fake.files[kLog].close_error = host::Codes{5, 5};
  ch.layer.open("mylog.txt", 1, kDefaultRecordLength, kModeInput);
  EXPECT_EQ(raised([&] { ch.layer.close(1); }), error::kPathFileAccess);
  EXPECT_FALSE(ch.layer.is_open(1));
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
    // This print does not fail, because the line only goes into the buffer. The write error shows
    // up at the close.
    ch.print("new\r\n");
    EXPECT_EQ(raised([&] { ch.layer.close(1); }), c.error);
    EXPECT_FALSE(ch.layer.is_open(1));
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_EQ(ch.fake.files.at(kLog).content, "OLD LINE\r\n");
    // The failed close has dropped the channel together with its unwritten line, so close_all must
    // not try that write a second time.
    const int writes = count_calls(ch.fake, "write");
    ch.layer.close_all();
    EXPECT_EQ(count_calls(ch.fake, "write"), writes);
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
  // The literal is split after \x1A because a hex escape takes in every hex digit that follows,
  // and B is one. On output to the device the 0x1A is dropped, so only "AB" and the line end
  // arrive.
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
  // A device is asked for one character at a time, although the same default record length makes a
  // disk file fetch 512 at once.
  EXPECT_EQ(count_calls(in.fake, "read 5 1"), 3);
}

TEST(ChannelDeviceTest, TerminalUnderAFileNameIsDrawnAsTheScreenDraws) {
  // Escape sequences, C1 controls and cursor codes in a user name never reach
  // a terminal as controls; a device that is no terminal takes them raw.
  const std::string name = "\x1b[2J\x1b]0;t\x07\x9b\x0b\x0c\x1c\x1f\x7f\xc9";
  // On a terminal, 0x07 passes through while 0x0B, 0x0C, 0x1C and 0x1F vanish. With UTF-8, the
  // bytes 0x1B, 0x9B, 0x7F and 0xC9 become the glyphs ←, ¢, ⌂ and ╔. Without it, the first three
  // become '?' and 0xC9 goes out as the byte it is.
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
  // Stops lie 8 columns apart. "ABC" ends at column 3, so the first TAB draws 5 blanks, and D
  // leaves the column at 9. The line feed keeps it, E makes it 10, and the next TAB draws 6 blanks
  // to reach 16. After a carriage return the count starts at 0, so the TAB before F draws 8 blanks
  // and the one after "GH" draws 6.
  tabs.print("ABC\tD\nE\t\r\tF\rGH\tI\r\n");
  EXPECT_EQ(tabs.fake.files.at(kTty).content, "ABC     D\nE      \r        F\rGH      I\r\n");
}

TEST(ChannelDeviceTest, CharacterDeviceFailures) {
  for (const std::uint16_t mode : {kModeInput, kModeAppend}) {
    SCOPED_TRACE(mode == kModeInput ? "input" : "append");
    Channels ch;
    ch.fake.files[kTty].character_device = true;
    // Raw mode is set after the open has succeeded, so this failure must also close the handle it
    // already has. {5,5} is reported as a device error here, not as the 75 that a disk file gives.
    ch.fake.files[kTty].raw_error = host::Codes{5, 5};
    EXPECT_EQ(raised([&] { ch.layer.open("tty", 1, kDefaultRecordLength, mode); }),
              error::kDeviceIoError);
    EXPECT_EQ(ch.fake.open_handles(), 0);
    EXPECT_FALSE(ch.layer.is_open(1));
  }

  Channels full;
  full.fake.files[kTty].character_device = true;
  // The device cannot take the whole line of four characters. Since device output goes out at the
  // end of each print statement, the error is raised by the print itself, and it releases the
  // channel without a close.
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
  // 54 stands for a known device that cannot be opened this way, 68 for a device name that is not
  // supported, and 64 for bad serial options. The option rows show the limits: a speed must be a
  // positive number, parity is a single letter and not "EVEN", data bits of 4 or 9 and stop bits
  // of 0 or 3 are refused, and so is a fifth option.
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
    // These devices are present, so no row can fail merely because its device is missing. The
    // options must be parsed before the port is opened for the list of calls to stay empty.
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
    // Even setting an error through operator[] would create the device, so the rows for a missing
    // device must skip this block to get their 68.
    if (c.present) {
      // What the host reports is read by device: {13,13} from a serial port counts as bad options
      // and gives 64, while other failures give 57. {5,5} on the keyboard is thus not the 75 of a
      // disk file.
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
  // The 0x1A here is a key like any other and does not end the input, as it would in a disk file.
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
  // Small letters are accepted in the device name and the options; the parity reaches the host as
  // a capital 'E'.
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
  // The number prints with a blank in place of a sign and another blank after it, then the lone
  // carriage return.
  EXPECT_EQ(fake.devices.at(host::Device::kCom1).content, "ATZ\r 5 \r");
  channels.close(1);
  EXPECT_EQ(fake.open_handles(), 0);
  // With the channel selected, nothing of either statement may spill over to the console writer
  // that the print statements also hold.
  EXPECT_EQ(fake.console, "");

  // A blank at the end, as a name before another switch has it, is no option.
  for (const char* name : {"COM2:", "COM2: ", "COM2:  "}) {
    SCOPED_TRACE(name);
    host::FakeHost plain;
    plain.devices[host::Device::kCom2];
    ChannelLayer keep(plain);
    keep.open(name, 1, kDefaultRecordLength, kModeInput);
    // Options left out are passed on as unset and not as default values, so the host can tell
    // "keep" from a chosen setting.
    EXPECT_FALSE(plain.last_serial_options.speed.has_value()) << "empty options keep the line";
    EXPECT_FALSE(plain.last_serial_options.parity.has_value());
    EXPECT_FALSE(plain.last_serial_options.data_bits.has_value());
    EXPECT_FALSE(plain.last_serial_options.stop_bits.has_value());
  }
  host::FakeHost blank;
  blank.devices[host::Device::kCom1];
  ChannelLayer trailing(blank);
  // The blank after the last option must be dropped too, or "1 " would not be read as the stop
  // bits.
  trailing.open("COM1:2400,N,8,1 ", 1, kDefaultRecordLength, kModeAppend);
  EXPECT_EQ(blank.last_serial_options.speed, 2400);
  EXPECT_EQ(blank.last_serial_options.stop_bits, 1);
}

}  // namespace
}  // namespace kestrin
