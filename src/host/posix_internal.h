// What the three parts of the POSIX host share: the errno mapping, the
// descriptor guard, and the name resolution that open() and create() use.
#pragma once

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/dry_run_questions.h"
#include "host/host.h"
#include "host/step.h"

namespace kestrin::host {

// The DOS error and extended error for `error` (an errno value, not EINTR)
// raised by `step`.
Status dos_status(int error, Step step);

// Calls `call` again for as long as it fails with EINTR.
template <typename Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Applies `changed` to terminal `fd` as tcsetattr(fd, when, ...) does and
// returns what it returned. The first change keeps `original` as what the
// terminal is put back to until put_back_terminal(fd) or forget_terminal(fd),
// also when a signal ends the program (every signal whose default action
// ends it and that was not ignored at the start); a stop puts it back too,
// and the continue takes what the terminal holds then as what to put back and
// applies the last change again.
int change_terminal(int fd, const termios& original, const termios& changed, int when = TCSANOW);
// Takes back change_terminal(fd) without touching the terminal: for a change
// that failed.
void forget_terminal(int fd);
// Puts terminal `fd` back to what change_terminal(fd) kept (unless the
// program is in the background of it: then the terminal is its foreground
// job's) and takes back change_terminal(fd), in one step that no signal
// divides.
void put_back_terminal(int fd);

// How a run waits for a log lock that another process holds: in the
// kernel's queue, which a timer's signal ends at the deadline, or by trying
// again at short intervals, where the kernel's wait ends for no signal but
// SIGKILL.
enum class LockWait { kInKernel, kTryingAgain };
// The way to wait on a file system whose statfs() f_type is
// `file_system_magic`.
LockWait lock_wait_for(std::uint32_t file_system_magic);
// The way to wait for a lock of `fd`: lock_wait_for() the file system that
// fstatfs() names, in the kernel where fstatfs() fails.
LockWait lock_wait_of(int fd);
// Takes an exclusive record lock on the whole of `fd`, waiting up to
// `timeout_ms` for a holder elsewhere to let go, the way `wait_of(fd)` says.
// 0 once the lock is held, else the errno of the last try (EACCES or EAGAIN:
// still held at the end of the wait). A timer's signal that the caller gets
// during the wait acts after it.
int lock_whole_file(int fd, int timeout_ms, LockWait (*wait_of)(int fd) = lock_wait_of);

// The size of the file of `fd` as its file system gives it now, asked past
// any copy the kernel holds (statx with AT_STATX_FORCE_SYNC: on NFS a request
// to the server), or nothing when it cannot tell.
std::optional<std::int64_t> fresh_size(int fd);

// The end of a file that another machine may just have appended to, with
// the offset of `fd` left there; `end` is what lseek(SEEK_END) gave, and
// `ask_size(fd)` answers as fresh_size() does. lseek(SEEK_END) answers from
// the size that the kernel holds for the file; on an NFS mount that is the
// client's copy of the server's size, which the lock marks stale, but a
// reply that left the server before the other machine's append can still
// land after the fresh one and put the old size back: behind a held lock
// one line short, and the next line would go over the other machine's. So
// the size is asked again until two answers agree, a few rounds at most
// (with the lock held nothing appends meanwhile); where it cannot be asked
// the last answer stands. -1 with errno when a seek fails.
template <typename AskSize>
off_t fresh_end(int fd, off_t end, AskSize ask_size) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::optional<std::int64_t> now = ask_size(fd);
    if (!now || static_cast<off_t>(*now) == end) break;
    end = lseek(fd, static_cast<off_t>(*now), SEEK_SET);
    if (end < 0) break;
  }
  return end;
}

// What a failed fdatasync() with errno `error` means for the flush of a
// log: nothing to flush (EINVAL: a file that keeps nothing on a disk), else
// as dos_status() maps it (error 39 when a full disk or a quota refuses the
// data).
Status flush_failure(int error);

// The most room the working directory's name is given: a deeper one counts
// as none, as a directory that cannot be had.
inline constexpr std::size_t kLongestWorkingDirectory = std::size_t{64} * 1024;

// The working directory as `get_cwd` (with getcwd()'s contract) spells it, or
// nothing when it lies outside the process's root, cannot be had, or needs
// more than kLongestWorkingDirectory characters.
template <typename GetCwd>
std::optional<std::string> working_directory_from(GetCwd get_cwd) {
  std::string path(256, '\0');
  while (get_cwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE || path.size() >= kLongestWorkingDirectory) return std::nullopt;
    path.resize(std::min(path.size() * 2, kLongestWorkingDirectory));
  }
  path.resize(path.find('\0'));
  // Linux marks a directory outside the process's root with "(unreachable)".
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

// Whether an entry of this type may be opened as a file: a regular file or a
// character device. A directory, a FIFO, a socket or a block device is
// refused as a directory is.
inline bool opens_as_file(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); }

// Sleeps for `milliseconds`, resuming after a signal handler has run.
void pause_for(int milliseconds);

// Owns one descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  // Closes the one held, then holds `fd`.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Input byte by byte as it comes (no line editing, echo, signal keys, flow
// control or CR/NL translation) and output passed on as it is. The line's
// framing, its receiver and modem control stay as they are.
void make_raw(termios& settings);

// Sets the speed, parity, data bits and stop bits that `options` give in
// `settings` and leaves the rest as it is; a parity bit is checked on input.
// False when a field that is set has no termios equivalent.
bool apply_serial_options(termios& settings, const SerialOptions& options);

// The host device of serial line `device` (COM1 or COM2): the one that
// KESTRIN_COM1 or KESTRIN_COM2 names, else /dev/ttyS0 or /dev/ttyS1.
std::string serial_line_path(Device device, Host& host);

// What a character device is to the run's open of a serial line (an open for
// reading and writing, then a terminal query), found without opening it.
enum class LineKind : std::uint8_t {
  kNotATerminal,         // no terminal driver serves its number: the query fails
  kNoPort,               // a serial driver's line with no port found: the open fails
  kControllingTerminal,  // /dev/tty: the session's terminal, if it has one
  kPseudoTerminal,       // no modem lines: an open tells, and changes nothing
  kTerminal,             // a console, a virtual console, the pty multiplexer
  kSerialPort,           // a serial line whose port is there
  kSerialMaybe,          // a serial line that nothing here tells a port of
  kUnknown,              // nothing here tells what its number serves
};

// What the system tells of one character device without opening it; each
// part is missing where the system cannot be read (no /sys, no /proc).
struct LineFacts {
  unsigned major = 0;
  unsigned minor = 0;
  bool on_pty_file_system = false;  // its entry lies on a devpts file system
  // /sys/dev/char/MAJOR:MINOR: whether it is there, the last component of
  // its subsystem link ("tty", "mem"), whether it links to the hardware
  // behind it ("device"), and its "type" file (a serial port's type, 0 for
  // none found).
  bool sysfs_entry = false;
  std::string sysfs_subsystem;
  bool sysfs_device = false;
  std::optional<std::string> sysfs_type;
  // /proc/tty/drivers, the kernel's list of terminal drivers, and the list of
  // ports of the driver that serves the number (/proc/tty/driver/NAME).
  std::optional<std::string> tty_drivers;
  std::optional<std::string> port_list;
};

// A terminal driver as /proc/tty/drivers lists it: its name, its type
// ("serial", "pty:slave", "console", "system:/dev/tty", ...), and the
// number's place in its range of minor numbers.
struct TtyDriver {
  std::string name;
  std::string type;
  unsigned line = 0;
};

// The driver of `drivers` (the text of /proc/tty/drivers) whose major number
// is `major` and whose range holds `minor`, or nothing.
std::optional<TtyDriver> tty_driver_of(std::string_view drivers, unsigned major, unsigned minor);

// What `facts` tell of the device: sysfs first, then the kernel's lists,
// then the device numbers that the kernel gives every system alike.
LineKind line_kind(const LineFacts& facts);

// Where the names of one drive are looked up on the host.
struct DriveRoot {
  // The drive's host folder, ending in '/' ("/" for the host root), empty
  // for a drive that names no folder, or nothing when there is no such drive.
  std::optional<std::string_view> folder;
  // What current_directory() last gave for this drive when it is the
  // working directory's: a name below it is looked up from the working
  // directory itself.
  const DirectoryPath* working_directory = nullptr;
};

// Opens the host file that `path` designates with the open(2) `flags`
// (O_CLOEXEC, O_NOCTTY and O_NONBLOCK are added: the open never waits),
// inside the folder of its drive; a component "." or ".." is never handed
// to the system (path not found). Error 2 when the last component is missing
// in an existing directory, 3 when a directory on the way is missing or the
// drive does not exist, an entry that does not open as a file (opens_as_file)
// as a directory (EISDIR) before it is opened, anything else as dos_status()
// maps it.
OpenResult open_host_file(const DosPath& path, const DriveRoot& root, int flags);

// Creates the host file for `path` in lower case, unless an entry of that
// name exists by now, and closes it again. Errors as open_host_file(), and
// 5 with extended 82 when the file system is full.
Status create_host_file(const DosPath& path, const DriveRoot& root);

// What `path` designates on the host, for a person: see Inspector::describe().
HostView describe_host_file(const DosPath& path, const DriveRoot& root);

}  // namespace kestrin::host
