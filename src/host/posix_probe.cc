// The questions of a dry run on POSIX: what the services would answer, found
// by looking, never by changing. No file is opened for writing or locked,
// and no serial line is opened: the kernel raises a serial line's modem
// lines (DTR, RTS) at its first open, O_NONBLOCK or not, and drops them
// again at the close, which a modem on the line takes as a call to answer
// and to hang up. What a serial line is, is read from its entry, from sysfs
// and from the kernel's lists of terminal drivers and their ports in /proc
// instead, and where neither is there, from its device number.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos/letters.h"
#include "host/dos/short_name.h"
#include "host/posix_host.h"
#include "host/posix_internal.h"

namespace kestrin::host {
namespace {

constexpr long kDevptsMagic = 0x1cd1;  // statfs f_type of a pseudo-terminal's file system

constexpr unsigned kTtyMajor = 5;     // the kernel's number for /dev/tty (5, 0)
constexpr unsigned kMemoryMajor = 1;  // /dev/null, /dev/zero, /dev/full, /dev/mem
constexpr unsigned kSerialMajor = 4;  // virtual consoles below minor 64, ttyS from 64
constexpr unsigned kFirstSerialMinor = 64;
constexpr unsigned kFirstPtyMajor = 136;  // pseudo-terminals, 136 to 143
constexpr unsigned kLastPtyMajor = 143;

// An answer of probe_device() with nothing left in doubt.
DeviceProbe sure(Status status) { return {status, DeviceDoubt::kNone, {}}; }

// Whether descriptor `fd` is a terminal that the run could use as its line.
bool is_terminal_fd(int fd) {
  termios settings{};
  return fd >= 0 && tcgetattr(fd, &settings) == 0;
}

// Whether `path` opens as the run opens a line and is a terminal then. Only
// for what has no modem lines: a pseudo-terminal, or /dev/tty, which stands
// for the terminal that the session has open already.
bool opens_as_terminal(const std::string& path) {
  const UniqueFd fd(retry_on_eintr(
      [&path] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
  return is_terminal_fd(fd.get());
}

// The text of a small system file, or nothing when it cannot be read. A plain
// read: the C++ streams would bring their locales into a binary whose every
// start then pays for relocating them.
std::optional<std::string> read_text(const std::string& path) {
  constexpr std::size_t kMost = 65536;
  const UniqueFd fd(retry_on_eintr([&path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() < kMost) {
    const ssize_t got =
        retry_on_eintr([&] { return ::read(fd.get(), chunk.data(), chunk.size()); });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return text;
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Each blank-separated word of `line`.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

std::optional<unsigned> number_in(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Whether a driver's list of ports (/proc/tty/driver/NAME) shows a port on
// line `line`, or nothing when the list is of a kind not known here. The
// serial core lists every line it has, "N: uart:unknown" where it found no
// port; the USB serial driver lists only the ports plugged in.
std::optional<bool> port_listed(std::string_view list, unsigned line) {
  const bool serial_core = list.starts_with("serinfo:");
  if (!serial_core && !list.starts_with("usbserinfo:")) return std::nullopt;
  const std::string label = std::to_string(line) + ":";
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = std::min(list.find('\n', at), list.size());
    const std::vector<std::string_view> words = words_of(list.substr(at, end - at));
    if (!words.empty() && words[0] == label) {
      return !(serial_core && words.size() > 1 && words[1] == "uart:unknown");
    }
    at = end + 1;
  }
  return false;
}

// What the kernel's fixed device numbers tell, for a system that shows
// neither /sys nor /proc: these numbers are the same on every Linux system.
LineKind kind_by_number(unsigned major, unsigned minor) {
  if (major == kMemoryMajor) return LineKind::kNotATerminal;
  if (major == kSerialMajor) {
    return minor < kFirstSerialMinor ? LineKind::kTerminal : LineKind::kSerialMaybe;
  }
  if (major == kTtyMajor && (minor == 1 || minor == 2)) return LineKind::kTerminal;
  if (major >= kFirstPtyMajor && major <= kLastPtyMajor) return LineKind::kPseudoTerminal;
  return LineKind::kUnknown;
}

LineFacts facts_of(const std::string& path, dev_t device) {
  LineFacts facts;
  facts.major = major(device);
  facts.minor = minor(device);
  struct statfs where {};
  facts.on_pty_file_system = statfs(path.c_str(), &where) == 0 && where.f_type == kDevptsMagic;
  const std::string entry =
      "/sys/dev/char/" + std::to_string(facts.major) + ":" + std::to_string(facts.minor);
  struct stat info {};
  facts.sysfs_entry = lstat(entry.c_str(), &info) == 0;
  if (facts.sysfs_entry) {
    std::string link(256, '\0');
    const ssize_t n = readlink((entry + "/subsystem").c_str(), link.data(), link.size());
    if (n > 0) facts.sysfs_subsystem = last_component(link.substr(0, static_cast<std::size_t>(n)));
    facts.sysfs_device = lstat((entry + "/device").c_str(), &info) == 0;
    facts.sysfs_type = read_text(entry + "/type");
  }
  facts.tty_drivers = read_text("/proc/tty/drivers");
  if (facts.tty_drivers) {
    const std::optional<TtyDriver> driver =
        tty_driver_of(*facts.tty_drivers, facts.major, facts.minor);
    if (driver && driver->type == "serial" && driver->name.find('/') == std::string::npos) {
      facts.port_list = read_text("/proc/tty/driver/" + driver->name);
    }
  }
  return facts;
}

// What the run's open of a line of this kind that is as it looks answers.
LineKind line_kind_of(const std::string& path, const struct stat& info) {
  return line_kind(facts_of(path, info.st_rdev));
}

}  // namespace

std::optional<TtyDriver> tty_driver_of(std::string_view drivers, unsigned major, unsigned minor) {
  std::size_t at = 0;
  while (at < drivers.size()) {
    const std::size_t end = std::min(drivers.find('\n', at), drivers.size());
    // "serial  /dev/ttyS  4  64-95  serial": name, node, major, minors, type.
    const std::vector<std::string_view> words = words_of(drivers.substr(at, end - at));
    at = end + 1;
    if (words.size() < 5 || number_in(words[2]) != major) continue;
    const std::string_view range = words[3];
    const std::size_t dash = range.find('-');
    const std::optional<unsigned> first = number_in(range.substr(0, dash));
    const std::optional<unsigned> last =
        dash == std::string_view::npos ? first : number_in(range.substr(dash + 1));
    if (!first || !last || minor < *first || minor > *last) continue;
    return TtyDriver{std::string(words[0]), std::string(words[4]), minor - *first};
  }
  return std::nullopt;
}

LineKind line_kind(const LineFacts& facts) {
  if (facts.major == kTtyMajor && facts.minor == 0) return LineKind::kControllingTerminal;
  if (facts.on_pty_file_system) return LineKind::kPseudoTerminal;
  if (facts.sysfs_entry) {
    if (facts.sysfs_subsystem != "tty") return LineKind::kNotATerminal;
    // A serial port's type: 0 is a line that the driver knows of but found no
    // hardware for, whose open fails. A USB adapter has no type: its entry is
    // there while it is plugged in.
    const std::string_view type = facts.sysfs_type ? std::string_view(*facts.sysfs_type) : "";
    if (number_in(type.substr(0, type.find('\n'))) == 0U) return LineKind::kNoPort;
    return facts.sysfs_device ? LineKind::kSerialPort : LineKind::kTerminal;
  }
  if (facts.tty_drivers) {
    // Every terminal driver is in the kernel's list; a number in none of
    // its ranges is no terminal.
    const std::optional<TtyDriver> driver =
        tty_driver_of(*facts.tty_drivers, facts.major, facts.minor);
    if (!driver) return LineKind::kNotATerminal;
    if (driver->type == "pty:slave") return LineKind::kPseudoTerminal;
    if (driver->type != "serial") return LineKind::kTerminal;
    const std::optional<bool> listed =
        facts.port_list ? port_listed(*facts.port_list, driver->line) : std::nullopt;
    if (!listed) return LineKind::kSerialMaybe;
    return *listed ? LineKind::kSerialPort : LineKind::kNoPort;
  }
  return kind_by_number(facts.major, facts.minor);
}

std::string serial_line_path(Device device, Host& host) {
  const bool first = device == Device::kCom1;
  const auto path = host.environment_value(serial_line_variable(device));
  if (!path || path->empty()) return first ? "/dev/ttyS0" : "/dev/ttyS1";
  return std::string(*path);
}

DeviceProbe PosixInspector::probe_device(Device device, const SerialOptions& options) {
  if (device == Device::kKeyboard) {
    // The controlling terminal is open already in the session that has it:
    // one more read-only open, with no change of its settings, changes
    // nothing on it. Without a controlling terminal the open fails (ENXIO).
    const UniqueFd tty(
        retry_on_eintr([] { return ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
    return sure(is_terminal_fd(tty.get()) ? Status{} : status::kNoSuchUnit);
  }
  const std::string path = serial_line_path(device, host_);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return sure(status::kNoSuchUnit);
  DeviceProbe probe;
  switch (line_kind_of(path, info)) {
    case LineKind::kNotATerminal:
    case LineKind::kNoPort:
      return sure(status::kNoSuchUnit);
    case LineKind::kControllingTerminal:
    case LineKind::kPseudoTerminal:
      // The run's own open: it changes nothing on what has no modem lines.
      if (!opens_as_terminal(path)) return sure(status::kNoSuchUnit);
      break;
    case LineKind::kSerialMaybe:
      probe.doubt = DeviceDoubt::kPort;
      break;
    case LineKind::kUnknown:
      probe.doubt = DeviceDoubt::kKind;
      break;
    case LineKind::kTerminal:
    case LineKind::kSerialPort:
      break;
  }
  // The run opens it for reading and writing.
  if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
    return sure(status::kNoSuchUnit);
  if (probe.doubt != DeviceDoubt::kNone) probe.otherwise = status::kNoSuchUnit;
  // The options are checked against the line's speed table on settings of
  // our own; the line's are never read or changed.
  termios settings{};
  make_raw(settings);
  if (!apply_serial_options(settings, options)) probe.status = status::kOptionsRefused;
  return probe;
}

bool PosixInspector::read_open_changes_nothing(const DosPath& path) {
  const HostView view = describe(path);
  struct stat info {};
  if (view.host_path.empty() || stat(view.host_path.c_str(), &info) != 0 ||
      !S_ISCHR(info.st_mode)) {
    return true;
  }
  // A serial port, or what may be one: its open would raise its modem lines.
  // Consoles, pseudo-terminals, /dev/tty and the null device have none.
  const LineKind kind = line_kind_of(view.host_path, info);
  return kind != LineKind::kSerialPort && kind != LineKind::kSerialMaybe &&
         kind != LineKind::kUnknown;
}

Status PosixInspector::probe_write(Handle handle) {
  int flags = 0;
  // Append-only and immutable files refuse every open for writing without
  // O_APPEND, whatever their permissions say.
  if (ioctl(handle, FS_IOC_GETFLAGS, &flags) != 0) return {};
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0 ? status::kAccessDenied : Status{};
}

CreateProbe PosixInspector::probe_create(const DosPath& path) {
  const std::string& name = path.canonical;
  const std::size_t cut = name.find_last_of("\\/");
  const std::string last = cut == std::string::npos
                               ? name.substr(std::min<std::size_t>(2, name.size()))
                               : name.substr(cut + 1);
  if (!created_name(last)) return {status::kPathNotFound, false};
  const HostView view = describe(path);
  if (view.host_path.empty()) return {status::kPathNotFound, false};
  struct stat info {};
  // An entry that open() did not find but that is there: a symbolic link
  // that leads nowhere. The create's O_EXCL finds it and makes nothing.
  if (lstat(view.host_path.c_str(), &info) == 0) return {{}, false};
  if (!view.may_write) return {status::kAccessDenied, false};
  // A file system with no free inode has no room for the entry. One that
  // counts no inodes at all (0 in all) makes them as it goes.
  const std::size_t slash = view.host_path.find_last_of('/');
  const std::string directory = slash == 0 ? "/" : view.host_path.substr(0, slash);
  struct statvfs room {};
  if (statvfs(directory.c_str(), &room) == 0 && room.f_files != 0 &&
      (geteuid() == 0 ? room.f_ffree : room.f_favail) == 0) {
    return {status::kNoRoom, false};
  }
  return {};
}

LockProbe PosixInspector::lock_probe(Handle handle) {
  struct flock whole_file {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  // F_GETLK only tells: it takes nothing, and needs no write access. It sees
  // every lock that the run's write lock would wait for, a read lock too. A
  // file system that cannot lock refuses the question as it refuses the lock.
  if (fcntl(handle, F_GETLK, &whole_file) != 0) {
    return {dos_status(errno, Step::kLock).error != dos::kInvalidFunction, std::nullopt};
  }
  if (whole_file.l_type == F_UNLCK) return {};
  // An open file description's lock has no process: -1.
  return {true, whole_file.l_pid > 0 ? static_cast<long>(whole_file.l_pid) : 0L};
}

std::size_t PosixInspector::probe_room(const DosPath& path, std::int64_t at, std::size_t size) {
  const HostView view = describe(path);
  if (view.host_path.empty()) return size;
  struct stat info {};
  std::string where = view.host_path;
  if (stat(where.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return size;
  } else {
    // A file the run creates: its directory's file system, and no space yet.
    const std::size_t slash = where.find_last_of('/');
    where = slash == 0 ? "/" : where.substr(0, slash);
    info = {};
  }
  const std::int64_t end = at + static_cast<std::int64_t>(size);
  std::int64_t most = end;
  // The file-size limit: a write past it falls short.
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    most = std::min(most, static_cast<std::int64_t>(limit.rlim_cur));
  }
  // The space the file has already, then what its file system has free for
  // this user (root may use the blocks kept back for it). A file system that
  // tells no size at all (0 blocks in all) is taken to have room.
  struct statvfs room {};
  if (statvfs(where.c_str(), &room) == 0 && room.f_frsize > 0 && room.f_blocks > 0) {
    const auto block = static_cast<std::int64_t>(room.f_frsize);
    const std::int64_t held = (static_cast<std::int64_t>(info.st_blocks) * 512 + block - 1) / block;
    const auto free_blocks =
        static_cast<std::int64_t>(geteuid() == 0 ? room.f_bfree : room.f_bavail);
    most = std::min(most, (held + free_blocks) * block);
  }
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(most - at, 0, static_cast<std::int64_t>(size)));
}

std::vector<DriveFolder> PosixInspector::drives() {
  std::vector<DriveFolder> found;
  const PosixHost::DriveFolders& folders = host_.drive_folders();
  for (std::size_t i = 0; i < PosixHost::kDriveCount; ++i) {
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
