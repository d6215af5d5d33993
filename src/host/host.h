// The one interface between Kestrin and the operating system.
//
// Every service is DOS-shaped: it returns a small result that carries the DOS
// error code (and extended error) that the run-time layers reason about, so
// the run-time never sees errno or a Windows error code. The POSIX host maps
// host failures to these codes in one place; the test fake takes them as data.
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

// What a disk file's name designates on the host, told for a person.
// Who owns an entry that this process may not write, and by which class of
// its mode this process is judged: told for a person who must mend it.
struct WriteBarrier {
  enum class Judged : std::uint8_t { kAsOwner, kAsGroup, kAsOthers };
  std::string path;     // the file, or the folder where a new one would be made
  bool folder = false;  // the refusal is the folder's: the file would be created in it
  std::string owner;    // the owner's user name, or its number
  std::string group;    // the group's name, or its number
  std::string user;     // this process's user name, or its number
  unsigned mode = 0;    // the permission bits, 07777 at most
  Judged judged = Judged::kAsOthers;
};

struct HostView {
  // The host path of the entry that the name designates, or of the file that
  // create() would make; empty when a directory on the way is missing or the
  // host cannot tell.
  std::string host_path;
  bool exists = false;
  // False when the host knows that opening it for writing, or creating it,
  // would be refused.
  bool may_write = true;
  // Why not, when may_write is false and the host can tell.
  std::optional<WriteBarrier> write_barrier;
  // Entries of the directory that holds it which no DOS name reaches (they
  // have no 8.3 form), in byte order.
  std::vector<std::string> unreachable_entries;
};

enum class StdStream : std::uint8_t { kInput = 0, kOutput = 1 };

// What create() would do, found without creating anything.
struct CreateProbe {
  Status status;  // what create() would answer
  // False when create() would answer success without making a file, because
  // an entry of that name is there already (a symbolic link that leads
  // nowhere): the open after it still finds no file.
  bool makes_file = true;
};

// What a dry run could not find out about a serial line without opening it.
enum class DeviceDoubt : std::uint8_t {
  kNone,
  kPort,  // a serial line's entry, but whether a port answers there
  kKind,  // whether the entry is a terminal at all
};

// What probe_device() found: the status open_device() would answer now. Where
// the host could not find out all (`doubt`), it is the status of a device
// that is what it looks like, and `otherwise` the one of a device that is not.
struct DeviceProbe {
  Status status;
  DeviceDoubt doubt = DeviceDoubt::kNone;
  Status otherwise;
};

// What lock_probe() found: whether the file system takes locks at all (the
// run then writes unlocked), and the process that holds a lock now.
struct LockProbe {
  bool takes_locks = true;
  // Its process number, 0 when the host cannot name it (an open file
  // description's lock has no process), or nothing when no other holds one.
  std::optional<long> holder;
};

// How the name of an environment variable that sets up a drive starts, on a
// host that takes drive settings: KESTRIN_DRIVE_C=/srv/bbs makes C: that folder.
inline constexpr std::string_view kDriveVariable = "KESTRIN_DRIVE_";

// A drive that the host's drive settings make, told for a person.
struct DriveFolder {
  char letter = 'C';
  std::string folder;   // the host folder, as the settings give it
  bool exists = false;  // whether that folder is there as a directory
};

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

  // What `path` designates now, found by reading directories only. A host
  // that cannot tell gives an empty view.
  virtual HostView describe(const DosPath& /*path*/) { return {}; }

  // The current drive letter (upper case).
  virtual char current_drive() = 0;

  // The current directory of `drive` ({} at the root, {"work", "main"} below
  // it), or nothing when there is no such drive.
  virtual std::optional<DirectoryPath> current_directory(char drive) = 0;

  // The names of the environment variables that look like the ones that
  // set up drives but set up none: the name, letters raised, starts with
  // "KESTRIN_DRIVE" and is not "KESTRIN_DRIVE_" and one upper-case letter
  // (KESTRIN_DRIVE_c, KESTRIN_DRIVE_CX). In the order of the environment, so
  // that a person can be told; none on a host without drive variables.
  virtual std::vector<std::string> drive_variable_look_alikes() { return {}; }

  // --- Program -------------------------------------------------------------

  // The raw command tail: as the host passes it, before the program
  // normalises it, cut to kMaxCommandTail characters.
  virtual std::string raw_command_tail() = 0;

  // Whether the command tail is the command line as the user typed it,
  // quotes and all, as cmd passes it on Windows; false where a POSIX shell
  // has taken the line apart, unquoted and expanded it. What a person is told
  // to type depends on it.
  virtual bool tail_as_typed() { return false; }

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

  // --- Questions of a dry run ---------------------------------------------
  // Each tells what a service above would answer now and changes nothing:
  // no file is created, written or locked, and no device is opened in a way
  // that changes it. A host that cannot tell gives the answer that lets the
  // run go on.

  // What open_device(device, options) would answer now: error 20 when the
  // device is not there or is not the kind the run needs, 13 when the options
  // cannot be applied to it. A serial line is never opened to find out.
  virtual DeviceProbe probe_device(Device /*device*/, const SerialOptions& /*options*/) {
    return {};
  }

  // Whether open(path, Access::kRead) would leave what it opens as it was:
  // false for a serial line named by its host path, whose open raises its
  // modem lines.
  virtual bool opens_quietly(const DosPath& /*path*/) { return true; }

  // What an open for writing of the file that `handle` has open (for
  // reading) would answer as far as the file's own attributes tell: 5 with
  // extended 5 when it is append-only or immutable.
  virtual Status probe_write(Handle /*handle*/) { return {}; }

  // What create(path) would do now, for a file that open() did not find.
  virtual CreateProbe probe_create(const DosPath& path) {
    const HostView view = describe(path);
    if (view.may_write) return {};
    return {{dos::kAccessDenied, dos::kAccessDenied}, false};
  }

  // What lock() on the file of `handle` would meet now: a file system that
  // cannot lock (error 1), or a lock of another process that it would wait
  // for. A query: no lock is taken.
  virtual LockProbe lock_probe(Handle /*handle*/) { return {}; }

  // How many of `size` characters a write at offset `at` of the disk file
  // `path` would take now, as far as the file-size limit and the free space
  // of its file system tell (a new file has no space yet).
  virtual std::size_t probe_room(const DosPath& /*path*/, std::int64_t /*at*/, std::size_t size) {
    return size;
  }

  // The drives that the host's drive settings make, in letter order; empty
  // when the drives are the system's own and no setting names them.
  virtual std::vector<DriveFolder> drives() { return {}; }
};

}  // namespace kestrin::host
