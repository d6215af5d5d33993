// The Windows host on real files in a directory of its own: which host file a
// DOS name opens, which file a create makes, the DOS codes of failures, and
// the log lock between two handles.
#include "host/windows_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/windows_internal.h"

namespace kestrin::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Raises only ASCII a to z, whatever the locale. Digits, punctuation and DOS bytes from 0x80 up
// pass unchanged, so "sub\x" gives "SUB\X".
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A DOS name below `directory`: the directory as Windows spells it, then
// `rest` as given, with the canonical side in upper case as the run-time
// builds it.
DosPath dos_name(const fs::path& directory, const std::string& rest) {
  const std::string spelling = dos_from_wide(directory.wstring()) + "\\" + rest;
  const std::string head = dos_from_wide(directory.wstring()) + "\\";
  // Only `rest` is raised, not the directory in front of it. For "mylog.txt" the canonical side
  // ends in "\MYLOG.TXT" and the spelling in "\mylog.txt". Trailing dots and blanks stay in both,
  // so the host has to deal with them itself.
  return {head + upper(rest), spelling};
}

// Binary mode keeps CR LF as two characters, which the log comparisons rely on. A file that does
// not open reads as an empty string, so a comparison with "" does not by itself show that the file
// exists.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent directories first and replaces what an existing file held. The stream is a
// temporary, closed at the end of its statement, so the file is complete on disk before the host
// under test looks at it.
void put(const fs::path& file, const std::string& data) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << data;
}

std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // The order of directory_iterator is unspecified. Sorting by bytes puts capitals before small
  // letters, so "MYLOG.TXT" and "Sub" come ahead of "abcdefgh.ijk" in the expected lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `path` and everything below it, names such as PRN or "x." included,
// which the Win32 name rules would take for something else.
void remove_tree(const std::wstring& path) {
  WIN32_FIND_DATAW entry{};
  HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &entry);
  // A path that does not exist gives no listing: the loop is skipped and the final
  // RemoveDirectoryW simply fails. SetUp depends on this, as its directory is normally not there
  // yet.
  if (listing != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      // Following "." or ".." would recurse into this directory again or climb out of it. In a
      // do-while, `continue` goes to the condition, so FindNextFileW still moves on to the next
      // entry.
      if (name == L"." || name == L"..") continue;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_tree(path + L"\\" + name);
      } else {
        DeleteFileW((path + L"\\" + name).c_str());
      }
    } while (FindNextFileW(listing, &entry));
    // An open search handle keeps its directory in use, so it has to be closed before
    // RemoveDirectoryW can take the directory away.
    FindClose(listing);
  }
  RemoveDirectoryW(path.c_str());
}

// googletest builds a new fixture for each test, so each one starts with its own empty directory
// and its own WindowsHost, and no handle or lock passes from one test to the next through `host_`.
class WindowsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name does
    // the same for the tests within one process.
    dir_ = fs::temp_directory_path() /
           ("kestrin-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    remove_tree(L"\\\\?\\" + dir_.wstring());
    fs::create_directories(dir_);
  }
  void TearDown() override { remove_tree(L"\\\\?\\" + dir_.wstring()); }

  DosPath name(const std::string& rest) const { return dos_name(dir_, rest); }

  // The whole file that `rest` opens, or the open's error code.
  std::string read_through(const std::string& rest) {
    // Both results come back as one string so that a table can hold either: "nodes" for a file's
    // content, "error 2" for an open that failed with DOS code 2.
    const OpenResult opened = host_.open(name(rest), Access::kRead);
    if (!opened.status.ok())
      return "error " + std::to_string(static_cast<int>(opened.status.error));
    std::string data;
    char buffer[64];
    for (;;) {
      const TransferResult got = host_.read(opened.handle, buffer, sizeof buffer);
      // A count of 0 with a good status is the end of the file. A longer file comes in pieces of
      // up to 64 bytes, appended by `count` because the buffer is not null-terminated.
      if (!got.status.ok() || got.count == 0) break;
      data.append(buffer, got.count);
    }
    EXPECT_TRUE(host_.close(opened.handle).ok());
    return data;
  }

  fs::path dir_;
  WindowsHost host_{0, nullptr};
};

TEST_F(WindowsHostTest, NamesReachHostFilesWithoutRegardToCaseAndThroughTheir83Form) {
  put(dir_ / "Nodes.Dat", "nodes");
  put(dir_ / "longfilename", "long");
  put(dir_ / "messages", "messages");
  put(dir_ / "Long Directory Name" / "x", "in long directory");
  put(dir_ / "sub" / "abcdefghijklmn.txt", "second dot");
  // The 8.3 form takes the first eight characters as the name and the next three as the extension:
  // "longfilename" becomes LONGFILE.NAM and loses its last letter, and "Long Directory Name"
  // becomes "LONG DIR.ECT". A trailing dot or blank is dropped, so "MESSAGES. " finds "messages".
  const struct {
    std::string given;
    std::string opened;
  } cases[] = {
      {"NODES.DAT", "nodes"},           {"nodes.dat", "nodes"},
      {"NODES.DAT ", "nodes"},  // the blank after a cut name does not count
      {"LONGFILE.NAM", "long"},         {"LONGFILENAME", "long"},
      {"MESSAGES. ", "messages"},       {"LONG DIR.ECT\\X", "in long directory"},
      {"sub\\ABCDEFGH.IJK", "error 2"},  // abcdefghijklmn.txt has no 8.3 form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_through(c.given), c.opened) << c.given;
  }
}

TEST_F(WindowsHostTest, MissingFileIsTwoAndMissingDirectoryOrDriveIsThree) {
  put(dir_ / "file", "x");
  fs::create_directories(dir_ / "sub");
  // Gives the plain and the extended DOS code together. A file that opens by surprise is closed
  // again, so that it does not stay in use while the remaining cases run.
  const auto error_of = [&](const DosPath& path) {
    const OpenResult opened = host_.open(path, Access::kRead);
    if (opened.status.ok()) host_.close(opened.handle);
    return std::pair{static_cast<int>(opened.status.error),
                     static_cast<int>(opened.status.extended)};
  };
  using Codes = std::pair<int, int>;
  EXPECT_EQ(error_of(name("NONE")), (Codes{2, 2}));
  EXPECT_EQ(error_of(name("SUB\\NONE")), (Codes{2, 2}));
  EXPECT_EQ(error_of(name("NODIR\\NONE")), (Codes{3, 3}));
  // A file standing where a directory is needed counts as a missing directory, so this is 3 and
  // not 2.
  EXPECT_EQ(error_of(name("FILE\\NONE")), (Codes{3, 3}));
  // A directory that exists cannot be opened as a file. The answer is access denied, with or
  // without the closing backslash.
  EXPECT_EQ(error_of(name("SUB")), (Codes{5, 5}));
  EXPECT_EQ(error_of(name("SUB\\")), (Codes{5, 5}));
  // Bit 0 of the mask stands for A:, bit 25 for Z:. The loop looks downwards for the first letter
  // whose bit is clear, checks that one and stops. On a machine that uses all of D: to Z: it
  // checks nothing.
  const DWORD drives = GetLogicalDrives();
  for (char drive = 'Z'; drive >= 'D'; --drive) {
    if ((drives & (1u << (drive - 'A'))) != 0) continue;
    EXPECT_EQ(error_of(DosPath{std::string(1, drive) + ":\\NODES", ""}), (Codes{3, 3})) << drive;
    EXPECT_EQ(host_.current_directory(drive), std::nullopt) << drive;
    break;
  }
}

TEST_F(WindowsHostTest, CreateMakesTheLowerCase83NameAndNeverCutsAFile) {
  fs::create_directories(dir_ / "Sub");
  put(dir_ / "MYLOG.TXT", "old line\r\n");
  // "ABCDEFGHIJKLMN" is cut to abcdefgh.ijk and loses LMN, "NEWLOG. " loses its dot and blank, and
  // the last name has to land in the existing directory "Sub". Each new file must then open under
  // the very name it was created with.
  for (const char* given : {"ABCDEFGHIJKLMN", "NEWLOG. ", "PRN", "SUB\\LOG.TXT"}) {
    EXPECT_TRUE(host_.create(name(given)).ok()) << given;
    EXPECT_EQ(read_through(given), "") << given;
  }
  // Creating over an existing file succeeds but keeps both its content and its capitals. A create
  // that emptied the file would lose earlier log lines.
  EXPECT_TRUE(host_.create(name("mylog.txt")).ok());
  EXPECT_EQ(contents(dir_ / "MYLOG.TXT"), "old line\r\n");
  // PRN is a DOS device only with a colon: here it is an ordinary file.
  EXPECT_EQ(entries(dir_),
            (std::vector<std::string>{"MYLOG.TXT", "Sub", "abcdefgh.ijk", "newlog", "prn"}));
  EXPECT_EQ(entries(dir_ / "Sub"), (std::vector<std::string>{"log.txt"}));
  // Create makes files only: a missing directory is reported, not made.
  EXPECT_EQ(host_.create(name("NODIR\\LOG")).error, dos::kPathNotFound);
}

TEST_F(WindowsHostTest, NulAndConAreDevicesInAnyDirectory) {
  fs::create_directories(dir_ / "sub");
  // Create has to succeed on the device without leaving a file behind, which the directory
  // listings after the loop confirm. "NUL. " shows that the trailing dot and blank are dropped
  // before the name is compared.
  for (const char* given : {"NUL", "nul", "SUB\\NUL", "NUL. "}) {
    EXPECT_TRUE(host_.create(name(given)).ok()) << given;
    const OpenResult opened = host_.open(name(given), Access::kReadWrite);
    ASSERT_TRUE(opened.status.ok()) << given;
    const DeviceInfo info = host_.device_info(opened.handle);
    EXPECT_TRUE(info.character_device) << given;
    // NUL is a character device, but must not pass for the console's input or output.
    EXPECT_FALSE(info.console_input || info.console_output) << given;
    EXPECT_TRUE(host_.set_raw(opened.handle).ok()) << given;
    EXPECT_EQ(host_.write(opened.handle, "line\r\n", 6).count, 6u) << given;
    EXPECT_TRUE(host_.close(opened.handle).ok()) << given;
  }
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"sub"}));
  EXPECT_TRUE(entries(dir_ / "sub").empty());
}

TEST_F(WindowsHostTest, DescribeFindsADeviceWordOnlyWhereOpenFindsIt) {
  fs::create_directories(dir_ / "sub");
  struct Case {
    DosPath path;
    bool there;
  };
  // A device word needs an existing directory in front of it: SUB\NUL opens, NODIR\NUL does not.
  // The case added below asks the same of a drive that does not exist.
  std::vector<Case> cases{{name("NUL"), true},
                          {name("SUB\\NUL"), true},
                          {name("NODIR\\NUL"), false},
                          {name("NODIR\\CON"), false}};
  const DWORD drives = GetLogicalDrives();
  for (char drive = 'Z'; drive >= 'D'; --drive) {
    if ((drives & (1u << (drive - 'A'))) != 0) continue;
    const std::string nul = std::string(1, drive) + ":\\NUL";
    cases.push_back({{nul, nul}, false});
    break;
  }
  for (const Case& c : cases) {
    const OpenResult opened = host_.open(c.path, Access::kRead);
    if (opened.status.ok()) {
      EXPECT_TRUE(host_.close(opened.handle).ok());
    }
    // The inspector answers without opening, so its answer is held against the real open of the
    // same path just before. `host_path` must be empty exactly when the open fails.
    const HostView view = WindowsInspector(host_).describe(c.path);
    EXPECT_EQ(opened.status.ok(), c.there) << c.path.spelling;
    if (!c.there) {
      EXPECT_EQ(opened.status.error, dos::kPathNotFound) << c.path.spelling;
    }
    EXPECT_EQ(view.exists, c.there) << c.path.spelling;
    EXPECT_EQ(view.host_path.empty(), !c.there) << c.path.spelling;
  }
}

TEST_F(WindowsHostTest, SerialPortThatRefusesTheOpenIsAsMissingAsNone) {
  put(dir_ / "port", "");
  // Held without sharing, the port's file is there but will not open again.
  HANDLE held = CreateFileW((dir_ / "port").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The share mode of 0 above makes each later open of the file fail with a sharing violation for
  // as long as this handle lives. Without it, the first case would open normally and prove
  // nothing.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::wstring missing = (dir_ / "none").wstring();
  for (const std::wstring& port : {(dir_ / "port").wstring(), missing}) {
    // The variable names the host file that stands for COM1. It is set after `host_` was built, so
    // the test needs open_device to take the value current at the call.
    ASSERT_TRUE(SetEnvironmentVariableW(L"KESTRIN_COM1", port.c_str()));
    const OpenResult opened = host_.open_device(Device::kCom1, {});
    if (opened.status.ok()) {
      host_.close(opened.handle);
    }
    EXPECT_EQ(opened.status.error, dos::kNoSuchUnit) << dos_from_wide(port);
    EXPECT_EQ(opened.status.extended, dos::kNoSuchUnit) << dos_from_wide(port);
  }
  // A null value deletes the variable. It belongs to the whole process, so it would otherwise
  // reach later tests.
  SetEnvironmentVariableW(L"KESTRIN_COM1", nullptr);
  CloseHandle(held);
}

// What a dry run asks: each answer is the one the run's own call gives, found
// without opening a port, creating a file or writing one.
TEST_F(WindowsHostTest, TheDryRunsQuestionsAnswerAsTheRunsCallsWould) {
  WindowsInspector inspector(host_);
  put(dir_ / "port", "");
  SerialOptions nine_bits;
  nine_bits.data_bits = 9;
  // 20 is the code for a port that cannot be had, 13 the one for options that are refused. The
  // last two rows name the same file, so only the nine data bits can make the difference.
  const struct {
    std::wstring port;
    SerialOptions options;
    int error;
  } ports[] = {
      {L"\\\\.\\KESTRINNOPORT9", {}, 20},
      {(dir_ / "none").wstring(), {}, 20},
      {(dir_ / "port").wstring(), {}, 0},
      {(dir_ / "port").wstring(), nine_bits, 13},
  };
  for (const auto& c : ports) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KESTRIN_COM1", c.port.c_str()));
    const DeviceProbe probe = inspector.probe_device(Device::kCom1, c.options);
    EXPECT_EQ(static_cast<int>(probe.status.error), c.error) << dos_from_wide(c.port);
    EXPECT_EQ(probe.doubt, DeviceDoubt::kNone) << dos_from_wide(c.port);
    // The nine-bit case is put to the probe alone. In the others a real open follows and must give
    // the code the probe foretold.
    if (c.error != 13) {
      const OpenResult opened = host_.open_device(Device::kCom1, c.options);
      if (opened.status.ok()) host_.close(opened.handle);
      EXPECT_EQ(static_cast<int>(opened.status.error), c.error) << dos_from_wide(c.port);
    }
  }
  SetEnvironmentVariableW(L"KESTRIN_COM1", nullptr);
  EXPECT_EQ(contents(dir_ / "port"), "");

  // A create as create() would answer it, and nothing made.
  EXPECT_TRUE(inspector.probe_create(name("NEW.LOG")).status.ok());
  EXPECT_TRUE(inspector.probe_create(name("NEW.LOG")).makes_file);
  EXPECT_EQ(inspector.probe_create(name("NODIR\\NEW.LOG")).status.error, dos::kPathNotFound);
  EXPECT_EQ(host_.create(name("NODIR\\NEW.LOG")).error, dos::kPathNotFound);
  // Only the port file put there at the start remains: neither the probes nor the refused create
  // has made NEW.LOG.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"port"}));
  // A new file on a disk with room takes the whole line, and so does an old one.
  EXPECT_EQ(inspector.probe_room(name("NEW.LOG"), 0, 53), 53u);
  // 53 is the length of one log line: 31 for the name, a blank, 8 for the time, a blank, 10 for
  // the date and CR LF. Getting the full count back means that the whole line fits.
  EXPECT_EQ(inspector.probe_room(name("PORT"), 0, 53), 53u);

  EXPECT_TRUE(inspector.read_open_changes_nothing(name("PORT")));
  EXPECT_TRUE(inspector.drives().empty());
  EXPECT_TRUE(inspector.drive_variable_look_alikes().empty());
  EXPECT_TRUE(inspector.tail_as_typed());
}

TEST_F(WindowsHostTest, AppendHandleWritesSeeksAndCutsInPlace) {
  put(dir_ / "log", "0123456789");
  const OpenResult opened = host_.open(name("LOG"), Access::kReadWrite);
  ASSERT_TRUE(opened.status.ok());
  EXPECT_EQ(host_.device_info(opened.handle).character_device, false);
  // Seek answers with the new position counted from the start of the file, so an offset of 0 from
  // the end gives the size, 10.
  EXPECT_EQ(host_.seek(opened.handle, 0, Origin::kEnd).position, 10);
  EXPECT_EQ(host_.seek(opened.handle, 4, Origin::kStart).position, 4);
  EXPECT_EQ(host_.write(opened.handle, "ab", 2).count, 2u);
  // Cutting the file leaves the position where it was.
  EXPECT_TRUE(host_.truncate(opened.handle, 8).ok());
  EXPECT_EQ(host_.write(opened.handle, "c", 1).count, 1u);
  EXPECT_TRUE(host_.flush(opened.handle).ok());
  EXPECT_TRUE(host_.close(opened.handle).ok());
  // "ab" at 4 gives 0123ab6789, the cut to 8 leaves 0123ab67, and "c" goes in at 6, where the
  // position stayed. Had the cut moved the position to the end, the result would be 0123ab67c.
  EXPECT_EQ(contents(dir_ / "log"), "0123abc7");
}

TEST_F(WindowsHostTest, LockIsHeldAgainstAnotherHandleUntilTheClose) {
  put(dir_ / "mylog.txt", "");
  // A second host in the same process is enough for a conflict, as the lock belongs to the handle
  // and not to the process.
  WindowsHost holder(0, nullptr);
  const OpenResult first = holder.open(name("MYLOG.TXT"), Access::kReadWrite);
  const OpenResult second = host_.open(name("mylog.txt"), Access::kReadWrite);
  ASSERT_TRUE(first.status.ok());
  ASSERT_TRUE(second.status.ok());
  ASSERT_TRUE(holder.lock(first.handle, 0).ok());

  const auto start = Clock::now();
  // The wait is in milliseconds. When it runs out, the plain code is access denied and only the
  // extended one names the lock.
  const Status refused = host_.lock(second.handle, 300);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(refused.error, dos::kAccessDenied);
  EXPECT_EQ(refused.extended, dos::kLockViolation);
  // The lower bound allows 50 ms for coarse timers and shows that the call really waited. The
  // upper one only catches a wait that goes on far past its limit, even on a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // Let go while the other waits: the wait ends at the release.
  std::chrono::steady_clock::time_point released;
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken just before the close, so the time measured below includes the close itself. The lock
    // is never released explicitly: the close has to do it.
    released = Clock::now();
    EXPECT_TRUE(holder.close(first.handle).ok());
  });
  EXPECT_TRUE(host_.lock(second.handle, 5000).ok());
  const auto taken = Clock::now();
  // `released` is written by the other thread without a lock of its own. Only after the join may
  // this thread read it.
  releaser.join();
  // The release comes about 300 ms into a wait of up to 5000. Taking the lock within 100 ms of it
  // rules out a wait that sleeps for long stretches between tries.
  EXPECT_LT(taken - released, std::chrono::milliseconds(100));
  EXPECT_EQ(host_.write(second.handle, "line", 4).count, 4u);
  EXPECT_TRUE(host_.close(second.handle).ok());
  EXPECT_EQ(contents(dir_ / "mylog.txt"), "line");
}

TEST_F(WindowsHostTest, LockWaitGivenUpTouchesNothingOfTheRunsAfterwards) {
  put(dir_ / "mylog.txt", "");
  put(dir_ / "other.txt", "");
  WindowsHost holder(0, nullptr);
  const OpenResult first = holder.open(name("MYLOG.TXT"), Access::kReadWrite);
  ASSERT_TRUE(first.status.ok());
  ASSERT_TRUE(holder.lock(first.handle, 0).ok());
  const OpenResult second = host_.open(name("mylog.txt"), Access::kReadWrite);
  ASSERT_TRUE(second.status.ok());
  // The first holder still has the lock, so this wait ends refused after 200 ms. What matters is
  // what remains of the request once its handle is closed on the next line.
  EXPECT_EQ(host_.lock(second.handle, 200).extended, dos::kLockViolation);
  EXPECT_TRUE(host_.close(second.handle).ok());

  // The run's next file, perhaps under the number of the handle it closed:
  // its lock stays its own when the first holder lets go.
  const OpenResult other = host_.open(name("other.txt"), Access::kReadWrite);
  ASSERT_TRUE(other.status.ok());
  ASSERT_TRUE(host_.lock(other.handle, 0).ok());
  EXPECT_TRUE(holder.close(first.handle).ok());
  // Gives a request left over from the given-up wait time to be granted now that the holder has
  // let go, so that any harm it does shows in the checks below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // A lock that the given-up wait was granted after all is let go of.
  WindowsHost later(0, nullptr);
  const OpenResult log = later.open(name("mylog.txt"), Access::kReadWrite);
  ASSERT_TRUE(log.status.ok());
  EXPECT_TRUE(later.lock(log.handle, 2000).ok());
  const OpenResult probe = later.open(name("other.txt"), Access::kReadWrite);
  ASSERT_TRUE(probe.status.ok());
  // other.txt must still be locked by `host_`. If the leftovers of the old wait had released a
  // lock through a reused handle number, this attempt would succeed.
  EXPECT_EQ(later.lock(probe.handle, 0).extended, dos::kLockViolation);
  EXPECT_EQ(host_.write(other.handle, "x", 1).count, 1u);
  EXPECT_TRUE(later.close(probe.handle).ok());
  EXPECT_TRUE(later.close(log.handle).ok());
  EXPECT_TRUE(host_.close(other.handle).ok());
}

// A current directory as DOS writes it, "WORK\\MAIN".
std::optional<std::string> dos_form(const std::optional<DirectoryPath>& directory) {
  // No answer and the root directory stay apart: nullopt remains nullopt, while an empty list of
  // components gives an empty string.
  if (!directory) return std::nullopt;
  std::string text;
  for (const std::string& component : *directory) text += (text.empty() ? "" : "\\") + component;
  return text;
}

TEST_F(WindowsHostTest, CurrentDriveAndDirectoryComeFromTheProcess) {
  const fs::path before = fs::current_path();
  fs::create_directories(dir_ / "work");
  fs::current_path(dir_ / "work");
  const std::string expected = dos_from_wide((dir_ / "work").wstring());
  const char drive = host_.current_drive();
  const std::optional<std::string> directory = dos_form(host_.current_directory(drive));
  // The current directory belongs to the whole process. It is put back before the checks, so a
  // failed ASSERT cannot leave it changed, and because Windows will not remove a directory that is
  // some process's current one.
  fs::current_path(before);
  EXPECT_EQ(std::string(1, drive), upper(expected.substr(0, 1)));
  ASSERT_TRUE(directory.has_value());
  // Drops the drive, colon and backslash: "C:\Temp\work" is compared as "Temp\work".
  EXPECT_EQ(*directory, expected.substr(3));
  EXPECT_EQ(host_.current_directory('1'), std::nullopt);
}

TEST_F(WindowsHostTest, DirectoryOutsideDosTextIsTakenByItsShortName) {
  const fs::path work = dir_ / L"\u0414\u043C\u0438\u0442\u0440\u0438\u0439";
  put(work / "messages", "nodes");
  std::wstring short_form(1024, L'\0');
  // The function returns the length without the closing null, or 0 on failure, so a failure leaves
  // an empty string for the check below.
  short_form.resize(GetShortPathNameW(work.c_str(), short_form.data(), 1024));
  bool lossy = false;
  dos_from_wide(short_form, &lossy);
  // On a volume without short names the path keeps letters that DOS text cannot hold, and the
  // conversion reports a loss. The test stops here, before it changes the current directory.
  if (short_form.empty() || lossy) GTEST_SKIP() << "the volume keeps no short names";

  const fs::path before = fs::current_path();
  fs::current_path(work);
  const char drive = host_.current_drive();
  const std::optional<std::string> directory = dos_form(host_.current_directory(drive));
  fs::current_path(before);
  ASSERT_TRUE(directory.has_value());
  // dos_from_wide writes '?' for a character it cannot convert. One here would mean that the long
  // name was used, and no file could be opened through it.
  EXPECT_EQ(directory->find('?'), std::string::npos) << *directory;
  const std::string canonical = std::string(1, drive) + ":\\" + *directory + "\\MESSAGES";
  const OpenResult opened = host_.open({canonical, canonical}, Access::kRead);
  ASSERT_TRUE(opened.status.ok()) << canonical;
  EXPECT_TRUE(host_.close(opened.handle).ok());
}

TEST(WindowsCommandLineTest, TailIsWhatFollowsTheProgramName) {
  // The name ends at the first blank or tab outside quotes, even where the quotes open in the
  // middle of it. Blanks ahead of the tail are dropped; those inside and after it stay, as do its
  // own quotes.
  const struct {
    std::wstring_view line;
    std::wstring_view tail;
  } cases[] = {
      {L"kestrin.exe /N3", L"/N3"},
      {L"\"C:\\Program Files\\kestrin.exe\"  /MNODES.DAT  /N2 ", L"/MNODES.DAT  /N2 "},
      {L"C:\\\"Program Files\"\\kestrin\t/N5", L"/N5"},
      {L"\"C:\\bbs\\kestrin\"/N4", L""},  // the name runs on to the first blank
      {L"kestrin", L""},
      {L"kestrin /M\"my file\"", L"/M\"my file\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_arguments(c.line), c.tail);
  }
}

TEST(WindowsTextTest, DosBytesCrossToUtf16AndBack) {
  std::string all;
  // Each byte except 0 has to survive the round trip, control codes included, so no two bytes may
  // share a UTF-16 character.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  // Starts at the opposite of the expected result, so the check fails if the function leaves the
  // flag alone. The lossy case further down starts from false in the same way.
  bool lossy = true;
  EXPECT_EQ(dos_from_wide(wide_from_dos(all), &lossy), all);
  EXPECT_FALSE(lossy);
  // In code page 437, 0x81 is u with diaeresis and 0xDB the full block.
  EXPECT_EQ(wide_from_dos("\x81\xDB"), L"\u00FC\u2588");
  EXPECT_EQ(dos_from_wide(L"a\u4E2Db", &lossy), "a?b");
  EXPECT_TRUE(lossy);
  EXPECT_EQ(wide_from_utf8("\xE2\x96\x88x"), L"\u2588x");
}

TEST(WindowsErrorTest, WindowsErrorsBecomeDosCodes) {
  // The step matters as well as the error: a file not found is 2 when opening but 3 when looking
  // for a directory. The plain code is often just 5, and the extended one then keeps the cause,
  // such as 32 for sharing or 82 for a full disk.
  const struct {
    DWORD error;
    Step step;
    std::uint8_t code;
    std::uint8_t extended;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, Step::kOpen, 2, 2},     {ERROR_FILE_NOT_FOUND, Step::kDirectory, 3, 3},
      {ERROR_PATH_NOT_FOUND, Step::kOpen, 3, 3},     {ERROR_ACCESS_DENIED, Step::kOpen, 5, 5},
      {ERROR_SHARING_VIOLATION, Step::kOpen, 5, 32}, {ERROR_LOCK_VIOLATION, Step::kOpen, 5, 33},
      {ERROR_LOCK_VIOLATION, Step::kRead, 5, 33},    {ERROR_LOCK_VIOLATION, Step::kLock, 5, 33},
      {ERROR_DISK_FULL, Step::kCreate, 5, 82},       {ERROR_HANDLE_DISK_FULL, Step::kCreate, 5, 82},
      {ERROR_CANNOT_MAKE, Step::kCreate, 5, 82},     {ERROR_NOT_READY, Step::kOpen, 31, 31},
      {ERROR_INVALID_HANDLE, Step::kWrite, 5, 5},
  };
  for (const auto& c : cases) {
    const Status status = dos_status(c.error, c.step);
    EXPECT_EQ(static_cast<int>(status.error), c.code)
        << c.error << " at step " << static_cast<int>(c.step);
    EXPECT_EQ(static_cast<int>(status.extended), c.extended)
        << c.error << " at step " << static_cast<int>(c.step);
  }
}

}  // namespace
}  // namespace kestrin::host
