// The fake's own contract, which the run-time tests build on.
#include "fake_host.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::host {
namespace {

// The upper-case name is the canonical one, which keys `host.files` and appears in the call log.
// `C:\WORK` is a directory that a new fake already knows; `C:\NOPE` is not.
const DosPath kMessages{"C:\\WORK\\MESSAGES", "C:\\WORK\\messages"};
const DosPath kLog{"C:\\WORK\\MYLOG.TXT", "C:\\WORK\\mylog.txt"};
const DosPath kElsewhere{"C:\\NOPE\\MYLOG.TXT", "C:\\NOPE\\mylog.txt"};

// Reads from the current position until a read returns a count of 0. The four-byte buffer forces
// several reads on longer content: "bcdXYZ" arrives as 4, then 2, then 0 bytes.
std::string read_all(FakeHost& host, Handle handle) {
  std::string out;
  char buffer[4];
  for (TransferResult r; (r = host.read(handle, buffer, sizeof buffer)).count > 0;) {
    out.append(buffer, r.count);
  }
  return out;
}

TEST(FakeHostTest, MissingFileIsTwoInAKnownDirectoryAndThreeElsewhere) {
  FakeHost host;
  EXPECT_EQ(host.open(kLog, Access::kRead).status.error, dos::kFileNotFound);
  EXPECT_EQ(host.open(kElsewhere, Access::kRead).status.error, dos::kPathNotFound);
  EXPECT_EQ(host.create(kElsewhere).error, dos::kPathNotFound);
  // `count` looks without inserting; `files[...]` would create the very entry whose absence is
  // checked.
  EXPECT_EQ(host.files.count(kElsewhere.canonical), 0u);

  ASSERT_TRUE(host.create(kLog).ok());
  EXPECT_EQ(host.files.at(kLog.canonical).content, "");
  // Creating a file that already exists succeeds and leaves its content alone, so `create` does
  // not truncate.
  host.files[kLog.canonical].content = "kept";
  ASSERT_TRUE(host.create(kLog).ok());
  EXPECT_EQ(host.files.at(kLog.canonical).content, "kept");

  const OpenResult opened = host.open(kLog, Access::kReadWrite);
  ASSERT_TRUE(opened.status.ok());
  // DOS programs start with handles 0 to 4 taken by the standard devices, so the first file gets
  // 5. Both `create` calls above left no handle open.
  EXPECT_EQ(opened.handle, 5);
  EXPECT_EQ(host.open_handles(), 1);
}

TEST(FakeHostTest, ReadsWritesAndSeeksAtThePosition) {
  FakeHost host;
  host.files[kLog.canonical].content = "abcdef";
  const Handle h = host.open(kLog, Access::kReadWrite).handle;

  // Six bytes less 2 gives position 4. The three bytes written there replace "ef" and extend the
  // file to seven.
  EXPECT_EQ(host.seek(h, -2, Origin::kEnd).position, 4);
  EXPECT_EQ(host.write(h, "XYZ", 3).count, 3u);
  EXPECT_EQ(host.files.at(kLog.canonical).content, "abcdXYZ");
  EXPECT_EQ(host.seek(h, 1, Origin::kStart).position, 1);
  EXPECT_EQ(read_all(host, h), "bcdXYZ");
  // Seven bytes less 8 would land at -1, before the start of the file, so the seek is refused.
  EXPECT_EQ(host.seek(h, -8, Origin::kEnd).status.error, 25);
  EXPECT_TRUE(host.truncate(h, 2).ok());
  EXPECT_EQ(host.files.at(kLog.canonical).content, "ab");
  EXPECT_TRUE(host.close(h).ok());

  const Handle reader = host.open(kLog, Access::kRead).handle;
  const TransferResult refused = host.write(reader, "!", 1);
  EXPECT_EQ(refused.count, 0u);
  EXPECT_EQ(refused.status.error, dos::kAccessDenied);
  EXPECT_EQ(refused.status.extended, dos::kAccessDenied);
  EXPECT_EQ(host.files.at(kLog.canonical).content, "ab");

  EXPECT_EQ(host.calls.front(), "open C:\\WORK\\MYLOG.TXT");
  EXPECT_EQ(host.calls[1], "seek 5 -2 end");
  EXPECT_EQ(host.calls[2], "write 5 3");
  // Entry 3 is the second seek, so entry 4 is the first read of `read_all`. The log shows the size
  // asked for, not the count returned.
  EXPECT_EQ(host.calls[4], "read 5 4");
}

TEST(FakeHostTest, WriteLimitGivesShortCountsWithoutError) {
  FakeHost host;
  // The limit covers the file's total, not each write: "123" leaves room for 2 of the 4 bytes of
  // "4567", and "8" gets none. The status stays ok throughout, so a caller notices only by
  // comparing counts.
  host.files[kLog.canonical].write_limit = 5;
  const Handle h = host.open(kLog, Access::kReadWrite).handle;
  const struct {
    std::string data;
    std::size_t taken;
  } writes[] = {{"123", 3}, {"4567", 2}, {"8", 0}};
  for (const auto& w : writes) {
    SCOPED_TRACE(w.data);
    const TransferResult r = host.write(h, w.data.data(), w.data.size());
    EXPECT_EQ(r.count, w.taken);
    EXPECT_TRUE(r.status.ok());
  }
  EXPECT_EQ(host.files.at(kLog.canonical).content, "12345");
}

// The sweep the run-time tests use: fail call N = 1, 2, ... until none fires.
TEST(FakeHostTest, CountdownStrikesTheNthFileCallAndFreesTheHandle) {
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE("fail_at " + std::to_string(n));
    // A new host for each pass, because the call counter and `fault_fired` carry over between
    // calls.
    FakeHost host;
    host.files[kMessages.canonical].content = "record";
    host.fail_at = n;
    host.fail_status = {dos::kAccessDenied, dos::kLockViolation};
    host.write_console("not counted");
    (void)host.local_time();

    const OpenResult opened = host.open(kMessages, Access::kRead);
    char buffer[8];
    TransferResult r{};
    Status closed{};
    // The close runs even when the read was struck; otherwise the handle would still be open at
    // the check below.
    if (opened.status.ok()) {
      r = host.read(opened.handle, buffer, sizeof buffer);
      closed = host.close(opened.handle);
    }
    EXPECT_EQ(host.open_handles(), 0);
    if (!host.fault_fired) {
      EXPECT_EQ(host.file_calls, 3);  // the console write and the clock read do not count
      EXPECT_EQ(host.counted_calls,
                (std::vector<std::string>{"open " + kMessages.canonical, "read 5 8", "close 5"}));
      break;
    }
    // Pass 1 strikes the open, 2 the read and 3 the close. Pass 4 finds no fourth call to strike
    // and leaves the loop above. The extended code differs from the plain one here, which shows
    // that it is passed on separately.
    const Status& failed = n == 1 ? opened.status : n == 2 ? r.status : closed;
    EXPECT_EQ(failed.extended, dos::kLockViolation);
  }
  EXPECT_EQ(n, 4);

  FakeHost host;
  ASSERT_TRUE(host.create(kLog).ok());
  const Handle h = host.open(kLog, Access::kWrite).handle;
  // The create is call 1 and the open call 2, so the write is struck. With `fail_short_count` set
  // it reports success but stores one byte.
  host.fail_at = 3;
  host.fail_short_count = 1;
  const TransferResult shortened = host.write(h, "abc", 3);
  EXPECT_EQ(shortened.count, 1u);
  EXPECT_TRUE(shortened.status.ok());
  EXPECT_EQ(host.files.at(kLog.canonical).content, "a");
}

// Persistent: the struck call and every counted call after it fail; a short
// write fault shortens every later write and leaves the other calls alone.
TEST(FakeHostTest, PersistentCountdownStrikesEveryLaterCall) {
  FakeHost host;
  host.files[kMessages.canonical].content = "record";
  host.fail_at = 2;
  host.fail_persistent = true;
  host.fail_status = {dos::kGeneralFailure, dos::kGeneralFailure};
  const OpenResult opened = host.open(kMessages, Access::kRead);
  ASSERT_TRUE(opened.status.ok());
  char buffer[8];
  EXPECT_EQ(host.read(opened.handle, buffer, sizeof buffer).status.error, dos::kGeneralFailure);
  EXPECT_EQ(host.seek(opened.handle, 0, Origin::kStart).status.error, dos::kGeneralFailure);
  EXPECT_EQ(host.close(opened.handle).error, dos::kGeneralFailure);
  // The struck close still frees the handle.
  EXPECT_EQ(host.open_handles(), 0);
  EXPECT_EQ(host.faults_fired, 3);

  FakeHost full;
  ASSERT_TRUE(full.create(kLog).ok());
  const Handle h = full.open(kLog, Access::kReadWrite).handle;
  full.fail_at = 3;
  full.fail_persistent = true;
  full.fail_short_count = 1;
  EXPECT_EQ(full.write(h, "abc", 3).count, 1u);
  EXPECT_TRUE(full.seek(h, 0, Origin::kEnd).status.ok());
  // The first write left "a" and the seek went to its end, so the one byte taken from "de" makes
  // "ad". The seek was not struck, hence two faults.
  EXPECT_EQ(full.write(h, "de", 2).count, 1u);
  EXPECT_EQ(full.files.at(kLog.canonical).content, "ad");
  EXPECT_EQ(full.faults_fired, 2);
}

// A close that reports an error has still released everything, so its caller must not try again.
TEST(FakeHostTest, CloseFreesHandleAndLockEvenOnCloseError) {
  FakeHost host;
  host.files[kLog.canonical].close_error = {dos::kAccessDenied, dos::kAccessDenied};
  const Handle h = host.open(kLog, Access::kReadWrite).handle;
  ASSERT_TRUE(host.lock(h, 10000).ok());
  EXPECT_EQ(host.locked_handles(), 1);
  EXPECT_EQ(host.last_lock_timeout_ms, 10000);

  EXPECT_EQ(host.close(h).error, dos::kAccessDenied);
  EXPECT_EQ(host.open_handles(), 0);
  EXPECT_EQ(host.locked_handles(), 0);
  EXPECT_EQ(host.close(h).error, 6);  // gone, not closable twice
  // A freed handle number is given out again, so a stale copy of `h` would now refer to the new
  // opening.
  EXPECT_EQ(host.open(kLog, Access::kRead).handle, h);
}

TEST(FakeHostTest, DevicesDeliverTheirInputAndReportThemselves) {
  FakeHost host;
  // A device opens only once it has an entry in `devices`. The refused attempt is logged all the
  // same, as the last check shows.
  EXPECT_EQ(host.open_device(Device::kCom2, {}).status.error, dos::kNoSuchUnit);
  host.devices[Device::kKeyboard].input = "yz";
  SerialOptions options;
  options.speed = 9600;
  const Handle h = host.open_device(Device::kKeyboard, options).handle;
  EXPECT_EQ(host.last_serial_options.speed, 9600);
  EXPECT_TRUE(host.device_info(h).character_device);
  EXPECT_EQ(read_all(host, h), "yz");
  // Byte 0x1A, the DOS end-of-file character, is stored like any other. Written bytes collect in
  // `content`, apart from `input`.
  EXPECT_EQ(host.write(h, "\x1a!", 2).count, 2u);
  EXPECT_EQ(host.devices.at(Device::kKeyboard).content, "\x1a!");
  EXPECT_EQ(host.calls.front(), "open_device com2");
}

}  // namespace
}  // namespace kestrin::host
