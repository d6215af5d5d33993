// What the three parts of the POSIX host share: the errno mapping, the
// descriptor guard, and the name resolution that open() and create() use.
#pragma once

#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// What `path` designates on the host, for a person: see Host::describe().
HostView describe_host_file(const DosPath& path, const DriveRoot& root);

}  // namespace kestrin::host
