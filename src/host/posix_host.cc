#include "host/posix_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "host/dos/letters.h"
#include "host/posix_internal.h"

namespace kestrin::host {
namespace {

// Nothing more fits on the disk: the write stops short, which the channel
// layer reports as a full disk.
bool is_full(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

struct WriteOutcome {
  std::size_t count = 0;
  int error = 0;  // errno of the write that stopped it, 0 when none failed
};

// A short count can mean a signal as well as a full disk, so the rest is
// written again until a write takes nothing or fails.
WriteOutcome write_all(int fd, const char* data, std::size_t size) {
  WriteOutcome out;
  while (out.count < size) {
    const ssize_t n =
        retry_on_eintr([&] { return ::write(fd, data + out.count, size - out.count); });
    if (n <= 0) {
      if (n < 0) out.error = errno;
      break;
    }
    out.count += static_cast<std::size_t>(n);
  }
  return out;
}

// Calls `visit` with each environment string ("NAME=value") in order until it
// returns true: the one place that reads the process's environment.
template <typename Visit>
void walk_environment(Visit visit) {
  for (char** text = environ; text != nullptr && *text != nullptr; ++text) {
    if (visit(static_cast<const char*>(*text))) return;
  }
}

// What a host error is to DOS. A full disk on write never gets here, it is a
// short count.
constexpr auto kErrors = std::to_array<ErrorRow<int>>({
    {ENOENT, steps(Step::kOpen), status::kFileNotFound},
    {ENOENT, kNameSteps, status::kPathNotFound},
    // A path the host cannot follow: a symbolic link loop, a name too long.
    {ENOTDIR, kNameSteps, status::kPathNotFound},
    {ELOOP, kNameSteps, status::kPathNotFound},
    {ENAMETOOLONG, kNameSteps, status::kPathNotFound},
    {EACCES, kNameSteps, status::kAccessDenied},
    {EPERM, kNameSteps, status::kAccessDenied},
    {EISDIR, kNameSteps, status::kAccessDenied},
    {EROFS, kNameSteps, status::kAccessDenied},
    {ETXTBSY, kNameSteps, status::kAccessDenied},
    {ENOSPC, steps(Step::kCreate), status::kNoRoom},
    {EDQUOT, steps(Step::kCreate), status::kNoRoom},
    // A flush that finds no room is a full disk; a write reports it as a
    // short count instead.
    {ENOSPC, steps(Step::kFlush), plain(dos::kDiskFull)},
    {EDQUOT, steps(Step::kFlush), plain(dos::kDiskFull)},
    {EFBIG, steps(Step::kFlush), plain(dos::kDiskFull)},
    {ENXIO, kNameSteps, status::kNoSuchUnit},
    {ENODEV, kNameSteps, status::kNoSuchUnit},
    {EMFILE, kNameSteps, status::kTooManyOpenFiles},
    {ENFILE, kNameSteps, status::kTooManyOpenFiles},
    // Anything else at a lock (ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL) is a file
    // system that cannot lock at all.
    {EACCES, steps(Step::kLock), status::kLockHeld},
    {EAGAIN, steps(Step::kLock), status::kLockHeld},
    {EDEADLK, steps(Step::kLock), status::kLockHeld},
});

}  // namespace

Status dos_status(int error, Step step) { return status_in(kErrors, error, step); }

std::optional<std::int64_t> fresh_size(int fd) {
  struct statx now {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &now) != 0 ||
      (now.stx_mask & STATX_SIZE) == 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(now.stx_size);
}

Status flush_failure(int error) {
  if (error == EINVAL) return {};
  return dos_status(error, Step::kFlush);
}

void pause_for(int milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close() reports EINTR, so it is
  // never closed twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// A console write never fails as far as the program is concerned: a pipe
// whose reader has gone must not end the run before the log line is written.
// A write past the file-size limit is a full disk, reported as such and with
// the log put back, not a signal that ends the run in the middle of it.
PosixHost::PosixHost(int argc, char** argv, int skipped)
    : argc_(argc), argv_(argv), first_argument_(1 + skipped) {
  // A run started with a standard stream closed would be given that number
  // for its first file, and console output would land in the log: hold the
  // number with the null device instead. open() takes the lowest free one.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
}

PosixHost::~PosixHost() {
  while (!open_files_.empty()) close(open_files_.back().handle);
}

PosixHost::OpenFile* PosixHost::find_open_file(Handle handle) {
  const auto it = std::find_if(open_files_.begin(), open_files_.end(),
                               [handle](const OpenFile& f) { return f.handle == handle; });
  return it == open_files_.end() ? nullptr : &*it;
}

PosixHost::OpenFile& PosixHost::remember(Handle handle, mode_t type) {
  return open_files_.emplace_back(OpenFile{handle, type, false});
}

OpenResult PosixHost::open(const DosPath& path, Access access) {
  int flags = O_RDONLY;
  if (access == Access::kWrite) flags = O_WRONLY;
  if (access == Access::kReadWrite) flags = O_RDWR;
  OpenResult opened = open_host_file(path, root_of(path), flags);
  if (!opened.status.ok()) return opened;
  UniqueFd fd(opened.handle);
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return {kNoHandle, dos_status(errno, Step::kOpen)};
  // The lookup refused anything else before opening it; the entry may have
  // changed since.
  if (!opens_as_file(info.st_mode)) {
    return {kNoHandle, dos_status(EISDIR, Step::kOpen)};
  }
  // A terminal's reads wait for a key; Linux ignores the flag on regular files.
  if (S_ISCHR(info.st_mode)) {
    const int status_flags = fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      return {kNoHandle, dos_status(errno, Step::kOpen)};
    }
  }
  remember(fd.get(), info.st_mode & S_IFMT);
  return {fd.release(), {}};
}

Status PosixHost::create(const DosPath& path) { return create_host_file(path, root_of(path)); }

HostView PosixInspector::describe(const DosPath& path) {
  return describe_host_file(path, host_.root_of(path));
}

TransferResult PosixHost::read(Handle handle, char* buffer, std::size_t size) {
  const ssize_t n = retry_on_eintr([&] { return ::read(handle, buffer, size); });
  if (n < 0) return {0, dos_status(errno, Step::kRead)};
  return {static_cast<std::size_t>(n), {}};
}

TransferResult PosixHost::write(Handle handle, const char* data, std::size_t size) {
  const WriteOutcome out = write_all(handle, data, size);
  if (out.error == 0 || is_full(out.error)) return {out.count, {}};
  return {out.count, dos_status(out.error, Step::kWrite)};
}

SeekResult PosixHost::seek(Handle handle, std::int64_t offset, Origin origin) {
  off_t position = lseek(handle, offset, origin == Origin::kEnd ? SEEK_END : SEEK_SET);
  if (position >= 0 && origin == Origin::kEnd && offset == 0)
    position = fresh_end(handle, position, fresh_size);
  if (position < 0) return {0, dos_status(errno, Step::kSeek)};
  return {position, {}};
}

Status PosixHost::truncate(Handle handle, std::int64_t length) {
  if (retry_on_eintr([&] { return ftruncate(handle, length); }) != 0) {
    return dos_status(errno, Step::kTruncate);
  }
  return {};
}

Status PosixHost::close(Handle handle) {
  if (OpenFile* file = find_open_file(handle)) {
    if (file->changed_terminal) put_back_terminal(handle);
    open_files_.erase(open_files_.begin() + (file - open_files_.data()));
  }
  // EINTR: the descriptor is gone all the same, and whatever it held.
  if (::close(handle) != 0 && errno != EINTR) return dos_status(errno, Step::kClose);
  return {};
}

// fdatasync() writes the data and the length, which is all that a log line
// needs; the time stamps may follow later.
Status PosixHost::flush(Handle handle) {
  if (retry_on_eintr([&] { return fdatasync(handle); }) == 0) return {};
  return flush_failure(errno);
}

DeviceInfo PosixHost::device_info(Handle handle) {
  mode_t type = 0;
  if (const OpenFile* file = find_open_file(handle)) {
    type = file->type;
  } else {
    struct stat info {};
    if (fstat(handle, &info) != 0) return {};
    type = info.st_mode & S_IFMT;
  }
  if (!S_ISCHR(type)) return {};
  // A terminal counts as the console; /dev/null and other devices do not.
  const bool console = isatty(handle) == 1;
  return {true, console, console};
}

namespace {

std::optional<std::size_t> drive_index(char letter) {
  letter = raise_letter(letter);
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  return static_cast<std::size_t>(letter - 'A');
}

// A drive variable's folder as the host spells it with links resolved, so
// that the working directory can be found in it; as given when it does not
// exist. An empty value names no folder at all: such a drive has no names.
std::string folder_path(std::string_view value) {
  std::string folder(value);
  if (folder.empty()) return folder;
  if (char* resolved = realpath(folder.c_str(), nullptr)) {
    folder = resolved;
    free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

// The drive letter that the environment string `entry` sets up, or nothing:
// "KESTRIN_DRIVE_" and one upper-case letter name a drive, nothing else does.
std::optional<char> drive_variable_letter(std::string_view entry) {
  const std::size_t letter_at = kDriveVariable.size();
  if (entry.size() <= letter_at + 1 || entry.substr(0, letter_at) != kDriveVariable ||
      entry[letter_at + 1] != '=' || entry[letter_at] < 'A' || entry[letter_at] > 'Z') {
    return std::nullopt;
  }
  return entry[letter_at];
}

// Whether the environment string `entry` looks like a drive variable: its
// name, with letters raised, starts with "KESTRIN_DRIVE".
bool looks_like_drive_variable(std::string_view entry) {
  const std::string_view stem = kDriveVariable.substr(0, kDriveVariable.size() - 1);
  if (entry.size() < stem.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (entry[i] == '=' || raise_letter(entry[i]) != stem[i]) return false;
  }
  return true;
}

}  // namespace

const PosixHost::DriveFolders& PosixHost::drive_folders() {
  if (drive_folders_) return *drive_folders_;
  DriveFolders& folders = drive_folders_.emplace();
  bool any = false;
  // KESTRIN_DRIVE_<letter>=<folder>. Most environments have none, so each
  // string is looked at no further than needed.
  walk_environment([&](const char* text) {
    if (*text != kDriveVariable.front()) return false;
    const std::string_view entry(text);
    const std::optional<char> letter = drive_variable_letter(entry);
    if (!letter) return false;
    auto& folder = folders.at(static_cast<std::size_t>(*letter - 'A'));
    if (!folder) folder = folder_path(entry.substr(kDriveVariable.size() + 2));
    any = true;
    return false;
  });
  if (!any) folders.at('C' - 'A').emplace(1, '/');
  return folders;
}

std::vector<std::string> PosixInspector::drive_variable_look_alikes() {
  std::vector<std::string> names;
  walk_environment([&](const char* text) {
    const std::string_view entry(text);
    if (looks_like_drive_variable(entry) && !drive_variable_letter(entry)) {
      names.emplace_back(entry.substr(0, entry.find('=')));
    }
    return false;
  });
  return names;
}

PosixHost::WorkingPlace PosixHost::working_place() {
  const DriveFolders& folders = drive_folders();
  WorkingPlace place;
  std::optional<std::string> cwd =
      working_directory_from([](char* buffer, std::size_t size) { return getcwd(buffer, size); });
  if (cwd) {
    if (cwd->back() != '/') cwd->push_back('/');
    std::size_t deepest = 0;
    for (std::size_t i = 0; i < kDriveCount; ++i) {
      const std::optional<std::string>& folder = folders.at(i);
      // The first letter of two on one folder is the one.
      if (folder && !folder->empty() && folder->size() > deepest &&
          cwd->compare(0, folder->size(), *folder) == 0) {
        deepest = folder->size();
        place.drive = static_cast<char>('A' + i);
        place.inside = true;
      }
    }
    if (place.inside) {
      // "/srv/bbs/" in "/srv/bbs/work/main/" leaves {"work", "main"}: each
      // host name one component, whatever it holds.
      DirectoryPath& below = place.directory.emplace();
      below.reserve(static_cast<std::size_t>(
          std::count(cwd->begin() + static_cast<std::ptrdiff_t>(deepest), cwd->end(), '/')));
      for (std::size_t start = deepest; start < cwd->size();) {
        const std::size_t end = cwd->find('/', start);
        below.push_back(cwd->substr(start, end - start));
        start = end + 1;
      }
      return place;
    }
  }
  // Outside every drive: C: if there is one, else the first drive, at its root.
  place.drive = 'C';
  for (std::size_t i = 0; !folders.at('C' - 'A') && i < kDriveCount; ++i) {
    if (folders.at(i)) {
      place.drive = static_cast<char>('A' + i);
      break;
    }
  }
  if (cwd) place.directory.emplace();
  return place;
}

DriveRoot PosixHost::root_of(const DosPath& path) {
  DriveRoot root;
  const std::string& name = path.canonical;
  if (name.size() < 2 || name[1] != ':') return root;
  const std::optional<std::size_t> index = drive_index(name[0]);
  if (!index) return root;
  const std::optional<std::string>& folder = drive_folders().at(*index);
  if (folder) root.folder = *folder;
  if (working_directory_ && drive_index(working_drive_) == index) {
    root.working_directory = &*working_directory_;
  }
  return root;
}

char PosixHost::current_drive() {
  const DriveFolders& folders = drive_folders();
  // The one drive there is needs no look at the working directory.
  const auto exists = [](const std::optional<std::string>& folder) { return folder.has_value(); };
  const auto* const first = std::find_if(folders.begin(), folders.end(), exists);
  if (first != folders.end() && std::none_of(first + 1, folders.end(), exists)) {
    return static_cast<char>('A' + (first - folders.begin()));
  }
  return working_place().drive;
}

std::optional<DirectoryPath> PosixHost::current_directory(char drive) {
  const std::optional<std::size_t> index = drive_index(drive);
  if (!index || !drive_folders().at(*index)) return std::nullopt;
  WorkingPlace place = working_place();
  if (drive_index(place.drive) != index) return DirectoryPath();
  if (place.inside) {
    // Most runs ask twice for the same place.
    if (working_directory_ != place.directory) working_directory_ = place.directory;
    working_drive_ = place.drive;
  }
  return std::move(place.directory);
}

std::string PosixHost::raw_command_tail() {
  std::string tail;
  for (int i = first_argument_; i < argc_ && tail.size() <= kMaxCommandTail; ++i) {
    if (i > first_argument_) tail += ' ';
    tail += argv_[i];
  }
  if (tail.size() > kMaxCommandTail) tail.resize(kMaxCommandTail);
  return tail;
}

std::optional<std::string_view> PosixHost::environment_value(std::string_view name) {
  const char* found = nullptr;
  walk_environment([&](const char* entry) {
    if (is_named(entry, name)) found = entry + name.size() + 1;
    return found != nullptr;
  });
  if (found == nullptr) return std::nullopt;
  return found;
}

LocalTime PosixHost::local_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  if (localtime_r(&now.tv_sec, &local) == nullptr) return {};
  return {local.tm_year + 1900,
          local.tm_mon + 1,
          local.tm_mday,
          local.tm_hour,
          local.tm_min,
          local.tm_sec,
          static_cast<int>(now.tv_nsec / 1000)};
}

bool PosixHost::is_terminal(StdStream stream) { return isatty(static_cast<int>(stream)) == 1; }

void PosixHost::write_console(std::string_view bytes) {
  write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

}  // namespace kestrin::host
