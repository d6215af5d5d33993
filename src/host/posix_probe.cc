// The questions of a dry run on POSIX: what the services would answer, found
// by looking, never by changing. No file is opened for writing or locked,
// and no serial line is opened: the kernel raises a serial line's modem
// lines (DTR, RTS) at its first open, O_NONBLOCK or not, and drops them
// again at the close, which a modem on the line takes as a call to answer
// and to hang up. What a serial line is, is read from its entry and from
// sysfs instead.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "host/posix_host.h"
#include "host/posix_internal.h"
#include "host/short_name.h"

namespace kestrin::host {
namespace {

constexpr Status kNotThere{dos::kNoSuchUnit, dos::kNoSuchUnit};
constexpr Status kRefused{dos::kInvalidData, dos::kInvalidData};
constexpr Status kDenied{dos::kAccessDenied, dos::kAccessDenied};
constexpr Status kPathNotFound{dos::kPathNotFound, dos::kPathNotFound};
constexpr long kDevptsMagic = 0x1cd1;  // statfs f_type of a pseudo-terminal's file system

// Whether descriptor `fd` is a terminal that the run could use as its line.
bool is_terminal_fd(int fd) {
  termios settings{};
  return fd >= 0 && tcgetattr(fd, &settings) == 0;
}

// What sysfs tells of character device `device`: whether it is a terminal,
// and for a serial port whether a port is there at all ("type" 0 is a port
// that the driver knows of but found no hardware for: its open fails). True
// when sysfs cannot tell, so that the run goes on as the open would decide.
bool sysfs_terminal(dev_t device) {
  const std::string entry =
      "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string link(256, '\0');
  const ssize_t n = readlink((entry + "/subsystem").c_str(), link.data(), link.size());
  if (n < 0) return true;
  link.resize(static_cast<std::size_t>(n));
  const std::string_view tail = "/tty";
  if (link.size() < tail.size() ||
      link.compare(link.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  // The port type as a decimal number and a line end; 0 is "no UART". A
  // plain read: the C++ streams would bring their locales into a binary
  // whose every start then pays for relocating them.
  const UniqueFd type(
      retry_on_eintr([&] { return ::open((entry + "/type").c_str(), O_RDONLY | O_CLOEXEC); }));
  std::array<char, 16> text{};
  const ssize_t got = type.get() < 0 ? -1 : ::read(type.get(), text.data(), text.size() - 1);
  if (got <= 0 || text[0] < '0' || text[0] > '9') return true;
  return std::strtol(text.data(), nullptr, 10) != 0;
}

}  // namespace

std::string serial_line_path(Device device, Host& host) {
  const bool first = device == Device::kCom1;
  const auto path = host.environment_value(first ? "KESTRIN_COM1" : "KESTRIN_COM2");
  if (!path || path->empty()) return first ? "/dev/ttyS0" : "/dev/ttyS1";
  return std::string(*path);
}

Status PosixHost::probe_device(Device device, const SerialOptions& options) {
  if (device == Device::kKeyboard) {
    // The controlling terminal is open already in the session that has it:
    // one more read-only open, with no change of its settings, changes
    // nothing on it. Without a controlling terminal the open fails (ENXIO).
    const UniqueFd tty(
        retry_on_eintr([] { return ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
    return is_terminal_fd(tty.get()) ? Status{} : kNotThere;
  }
  const std::string path = serial_line_path(device, *this);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return kNotThere;
  struct statfs where {};
  if (statfs(path.c_str(), &where) == 0 && where.f_type == kDevptsMagic) {
    // A pseudo-terminal has no modem lines: opened without becoming the
    // controlling terminal and without waiting, it tells whether its other
    // end is still there.
    const UniqueFd pty(retry_on_eintr(
        [&path] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!is_terminal_fd(pty.get())) return kNotThere;
  } else if (!sysfs_terminal(info.st_rdev)) {
    return kNotThere;
  }
  // The options are checked against the line's speed table on settings of
  // our own; the line's are never read or changed.
  termios settings{};
  make_raw(settings);
  return apply_serial_options(settings, options) ? Status{} : kRefused;
}

bool PosixHost::opens_quietly(const DosPath& path) {
  const HostView view = describe(path);
  struct stat info {};
  if (view.host_path.empty() || stat(view.host_path.c_str(), &info) != 0 ||
      !S_ISCHR(info.st_mode)) {
    return true;
  }
  // A terminal with hardware behind it (sysfs links it to its "device"): a
  // serial port. Consoles, pseudo-terminals and /dev/tty have none.
  const std::string entry = "/sys/dev/char/" + std::to_string(major(info.st_rdev)) + ":" +
                            std::to_string(minor(info.st_rdev));
  struct stat device {};
  return !(sysfs_terminal(info.st_rdev) && lstat((entry + "/device").c_str(), &device) == 0);
}

Status PosixHost::probe_write(Handle handle) {
  int flags = 0;
  // Append-only and immutable files refuse every open for writing without
  // O_APPEND, whatever their permissions say.
  if (ioctl(handle, FS_IOC_GETFLAGS, &flags) != 0) return {};
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0 ? kDenied : Status{};
}

CreateProbe PosixHost::probe_create(const DosPath& path) {
  const std::string& name = path.canonical;
  const std::size_t cut = name.find_last_of("\\/");
  const std::string last = cut == std::string::npos
                               ? name.substr(std::min<std::size_t>(2, name.size()))
                               : name.substr(cut + 1);
  if (!created_name(last)) return {kPathNotFound, false};
  const HostView view = describe(path);
  if (view.host_path.empty()) return {kPathNotFound, false};
  struct stat info {};
  // An entry that open() did not find but that is there: a symbolic link
  // that leads nowhere. The create's O_EXCL finds it and makes nothing.
  if (lstat(view.host_path.c_str(), &info) == 0) return {{}, false};
  if (!view.may_write) return {kDenied, false};
  return {};
}

std::optional<long> PosixHost::lock_holder(Handle handle) {
  struct flock whole_file {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  // F_GETLK only tells: it takes nothing, and needs no write access.
  if (fcntl(handle, F_GETLK, &whole_file) != 0 || whole_file.l_type == F_UNLCK) {
    return std::nullopt;
  }
  // An open file description's lock has no process: -1.
  return whole_file.l_pid > 0 ? static_cast<long>(whole_file.l_pid) : 0L;
}

std::vector<DriveFolder> PosixHost::drives() {
  std::vector<DriveFolder> found;
  const DriveFolders& folders = drive_folders();
  for (std::size_t i = 0; i < kDriveCount; ++i) {
    if (!folders.at(i)) continue;
    std::string folder = *folders.at(i);
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat info {};
    const bool exists = stat(folders.at(i)->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    found.push_back({static_cast<char>('A' + i), folder, exists});
  }
  return found;
}

}  // namespace kestrin::host
