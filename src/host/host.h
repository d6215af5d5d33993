// The services that a run calls of the operating system: the one interface
// between the run-time layers and the host. The questions that only a dry
// run asks are the Inspector's (dry_run_questions.h), beside it.
//
// Every service is DOS-shaped: it returns a small result that carries the DOS
// error code (and extended error) that the run-time layers reason about, so
// the run-time never sees errno or a Windows error code. Each platform host
// maps its own failures to these codes in one table (dos_status()); the test
// fake takes them as data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::host {

// DOS error codes, as DOS's handle services and its extended error report them.
enum class DosCode : std::uint8_t {
  kOk = 0,
  kInvalidFunction = 1,  // a service the file system lacks
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,  // a handle that is not open
  kInvalidData = 13,   // device options unreadable or refused
  kNoSuchUnit = 20,    // a device that is not there
  kSeekError = 25,     // a position before the start
  kGeneralFailure = 31,
  kSharingViolation = 32,
  kLockViolation = 33,
  kDiskFull = 39,  // no room left on the disk
  kNoDirectoryEntry = 82,
};
namespace dos {
using enum DosCode;
}  // namespace dos

// The outcome of a host call: error 0 is success. `extended` is what DOS's
// extended error service would report after the failure (5 for a plain access
// refusal, 32/33 for sharing and lock violations, 82 for a full directory).
struct Status {
  DosCode error = dos::kOk;
  DosCode extended = dos::kOk;
  [[nodiscard]] bool ok() const { return error == dos::kOk; }
};

// The statuses that the hosts answer, each named once.
namespace status {
inline constexpr Status kInvalidFunction{dos::kInvalidFunction, dos::kInvalidFunction};
inline constexpr Status kFileNotFound{dos::kFileNotFound, dos::kFileNotFound};
inline constexpr Status kPathNotFound{dos::kPathNotFound, dos::kPathNotFound};
inline constexpr Status kTooManyOpenFiles{dos::kTooManyOpenFiles, dos::kTooManyOpenFiles};
inline constexpr Status kAccessDenied{dos::kAccessDenied, dos::kAccessDenied};  // a plain refusal
// A serial line that cannot take the options, or options it cannot read.
inline constexpr Status kOptionsRefused{dos::kInvalidData, dos::kInvalidData};
inline constexpr Status kNoSuchUnit{dos::kNoSuchUnit, dos::kNoSuchUnit};  // no such device
inline constexpr Status kGeneralFailure{dos::kGeneralFailure, dos::kGeneralFailure};
// No room for the entry: a full directory or disk at a create.
inline constexpr Status kNoRoom{dos::kAccessDenied, dos::kNoDirectoryEntry};
inline constexpr Status kLockHeld{dos::kAccessDenied, dos::kLockViolation};  // by another
}  // namespace status

// The most characters of a command tail: all that DOS could pass.
inline constexpr std::size_t kMaxCommandTail = 126;

using Handle = int;
inline constexpr Handle kNoHandle = -1;

// DOS access codes of an open: bits 0-2 of its open mode.
enum class Access : std::uint8_t { kRead = 0, kWrite = 1, kReadWrite = 2 };

// A disk file as the run-time names it: `canonical` is the canonical name
// ("C:\WORK\MESSAGES"); `spelling` is the same name with the letters that
// came from the given name left in the case they were given ("C:\WORK\messages"),
// so that an entry spelled exactly as given can win among several matches.
// Both have the same length and the same separators. `separators` holds the
// place of every separator that ends a component, after the one of the root:
// a directory of the current directory is one component whatever it holds,
// and on a POSIX host its name may hold a `\` that ends nothing. Empty: every
// `\` and `/` after the root ends one.
struct DosPath {
  std::string canonical;
  std::string spelling;
  std::vector<std::size_t> separators = {};
};

// A directory as its components from the root down, each as the host spells
// it (none for the root).
using DirectoryPath = std::vector<std::string>;

struct OpenResult {
  Handle handle = kNoHandle;
  Status status;
};

struct TransferResult {
  std::size_t count = 0;  // characters read or written
  Status status;
};

struct SeekResult {
  std::int64_t position = 0;
  Status status;
};

enum class Origin : std::uint8_t { kStart = 0, kEnd = 2 };

// What DOS's device information (service 44h, subfunction 00h) tells of a handle.
struct DeviceInfo {
  bool character_device = false;
  bool console_input = false;
  bool console_output = false;
};

// The devices that the channel layer opens by a device name with a colon.
enum class Device : std::uint8_t { kKeyboard, kCom1, kCom2 };

// The environment variable that names the host device of serial line
// `device` in place of the host's own: KESTRIN_COM2 for COM2, else KESTRIN_COM1.
constexpr std::string_view serial_line_variable(Device device) {
  return device == Device::kCom2 ? "KESTRIN_COM2" : "KESTRIN_COM1";
}

// Line settings for a serial port; an empty field keeps the line's setting.
struct SerialOptions {
  std::optional<long> speed;
  std::optional<char> parity;  // 'N', 'E' or 'O'
  std::optional<int> data_bits;
  std::optional<int> stop_bits;
};

// The data bits that a serial line takes: 5 to 8.
inline constexpr int kFewestDataBits = 5;
inline constexpr int kMostDataBits = 8;
constexpr bool takes_data_bits(long bits) {
  return bits >= kFewestDataBits && bits <= kMostDataBits;
}

// The stop bits that a serial line takes: 1 or 2.
constexpr bool takes_stop_bits(long bits) { return bits == 1 || bits == 2; }

struct LocalTime {
  int year = 1980;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

enum class StdStream : std::uint8_t { kInput = 0, kOutput = 1 };

// How the name of an environment variable that sets up a drive starts, on a
// host that takes drive settings: KESTRIN_DRIVE_C=/srv/bbs makes C: that folder.
inline constexpr std::string_view kDriveVariable = "KESTRIN_DRIVE_";

// Whether the environment string `entry` ("NAME=value") has the name `name`;
// its value then starts after the name and "=". REQUIRES: a zero byte ends `entry`.
inline bool is_named(const char* entry, std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && entry[i] == name[i]) ++i;
  return i == name.size() && entry[i] == '=';
}

// The value of the first of `strings` whose name is `name`, or nothing.
// REQUIRES: a zero byte ends each string.
inline std::optional<std::string_view> value_in(const std::vector<std::string_view>& strings,
                                                std::string_view name) {
  for (const std::string_view entry : strings) {
    if (is_named(entry.data(), name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  virtual ~Host() = default;

  // --- Files ---------------------------------------------------------------

  // Opens an existing file or device (DOS service 3Dh). Error 2 when the file
  // is missing but its directory exists, 3 when a directory on the way is
  // missing, 5 (extended 5) for any refusal.
  virtual OpenResult open(const DosPath& path, Access access) = 0;

  // Creates a missing file with normal attributes and closes it at once
  // (DOS service 3Ch, then 3Eh). Never shortens a file that exists by now.
  // Error 5 with extended 82 when there is no room for the entry.
  virtual Status create(const DosPath& path) = 0;

  // Reads up to `size` characters at the current position; count 0 at the end.
  virtual TransferResult read(Handle handle, char* buffer, std::size_t size) = 0;

  // Writes at the current position. A full disk, a quota or the file-size
  // limit is not an error: it shows as a count below `size`. Other failures
  // carry an error code.
  virtual TransferResult write(Handle handle, const char* data, std::size_t size) = 0;

  // Moves the file position (DOS service 42h); returns the new position.
  virtual SeekResult seek(Handle handle, std::int64_t offset, Origin origin) = 0;

  // Cuts the file to `length` characters.
  virtual Status truncate(Handle handle, std::int64_t length) = 0;

  // Closes the handle (DOS service 3Eh). The handle is gone even on failure,
  // and any lock or terminal setting taken on it is released.
  virtual Status close(Handle handle) = 0;

  // Writes the file's characters and its length through to the disk (DOS
  // service 68h, commit file), so that they outlast a power cut. Error 39
  // when a full disk or a quota refuses them; nothing happens on a file
  // system that keeps nothing on a disk.
  virtual Status flush(Handle handle) = 0;

  virtual DeviceInfo device_info(Handle handle) = 0;

  // Puts a character device into raw mode (DOS service 44h, subfunction 01h).
  virtual Status set_raw(Handle handle) = 0;

  // Takes an exclusive lock on the whole file, waiting up to `timeout_ms` for
  // another holder to let go; the holder's release ends the wait at once.
  // Error 5 with extended 33 when the wait runs out, 1 when the file system
  // cannot lock at all (no lock is then held).
  virtual Status lock(Handle handle, int timeout_ms) = 0;

  // Opens a device named with a colon. Error 20 when the device is not there
  // (no terminal, no serial line), 13 when the options cannot be applied.
  virtual OpenResult open_device(Device device, const SerialOptions& options) = 0;

  // --- Names ---------------------------------------------------------------

  // The current drive letter (upper case).
  virtual char current_drive() = 0;

  // The current directory of `drive` ({} at the root, {"work", "main"} below
  // it), or nothing when there is no such drive.
  virtual std::optional<DirectoryPath> current_directory(char drive) = 0;

  // --- Program -------------------------------------------------------------

  // The raw command tail: as the host passes it, before the program
  // normalises it, cut to kMaxCommandTail characters.
  virtual std::string raw_command_tail() = 0;

  // The value of the first environment string that starts with `name` and
  // "=", or nothing when there is none.
  virtual std::optional<std::string_view> environment_value(std::string_view name) = 0;

  // Local time, to the microsecond.
  virtual LocalTime local_time() = 0;

  // --- Console -------------------------------------------------------------

  virtual bool is_terminal(StdStream stream) = 0;

  // Text columns of the terminal on standard output, or 0 when it cannot tell.
  virtual int terminal_columns() = 0;

  // Whether the terminal is taken to speak UTF-8 (from the locale settings).
  virtual bool utf8_console() = 0;

  // Writes the bytes to standard output as they are. The result is ignored:
  // a console write never fails as far as the program is concerned.
  virtual void write_console(std::string_view bytes) = 0;

  // The key wait: a short pause, pending input discarded, then one key read
  // without echo and without signal keys; the terminal is put back after it.
  // REQUIRES: standard input and standard output are terminals.
  virtual void wait_for_key() = 0;
};

}  // namespace kestrin::host
