// Which host file a DOS name designates. Every component that came from the
// given name is matched against the live directory: the entry spelled as
// given wins, else the first entry in byte order whose own 8.3 form is the
// same DOS name (the walk of name_walk.h, over directory descriptors). The
// common case, a name spelled as the file is, costs one open() and no
// directory listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos/letters.h"
#include "host/dos/name_walk.h"
#include "host/dos/short_name.h"
#include "host/posix_internal.h"

namespace kestrin::host {
namespace {

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY;
constexpr mode_t kCreateMode = 0666;  // less the umask

// A name taken apart: where its lookup starts and the components after that.
struct HostName {
  bool from_root = false;  // else from the working directory
  std::string_view root;   // the drive's folder, ending in '/'
  std::vector<Component> components;
};

// Where the components of the name that follow those of `directory` start,
// when its components from `start` on begin with them all; else nothing.
std::optional<std::size_t> below_directory(const DosPath& path, std::size_t start,
                                           const DirectoryPath& directory) {
  const std::string_view spelling = spelling_of(path);
  for (const std::string& component : directory) {
    const std::size_t end = start + component.size();
    if (end >= spelling.size() || spelling.compare(start, component.size(), component) != 0 ||
        !ends_component(path, end)) {
      return std::nullopt;
    }
    // One component of the name, not several that spell the same.
    for (std::size_t i = start; i < end; ++i) {
      if (ends_component(path, i)) return std::nullopt;
    }
    start = end + 1;
  }
  return start;
}

// Nothing when the name's drive or its folder does not exist, or when a
// component is "." or "..", which the system would take for a step of its own.
std::optional<HostName> take_apart(const DosPath& path, const DriveRoot& root) {
  const std::string_view canonical = path.canonical;
  if (canonical.size() < 2 || canonical[1] != ':' || !root.folder || root.folder->empty()) {
    return std::nullopt;
  }
  HostName name;
  name.root = *root.folder;
  std::size_t start = 2;
  if (canonical.size() > start && is_separator(canonical[start])) {
    name.from_root = true;
    ++start;
    // A name below the working directory is looked up from there, so that a
    // working directory whose path has no DOS form serves all the same.
    if (root.working_directory != nullptr) {
      if (const std::optional<std::size_t> below =
              below_directory(path, start, *root.working_directory)) {
        name.from_root = false;
        start = *below;
      }
    }
  }
  std::optional<std::vector<Component>> components = components_from(path, start);
  if (!components) return std::nullopt;
  name.components = std::move(*components);
  return name;
}

// The host path of the components before `count` spelled as given, ending in
// '/' (or empty), or nothing when a component has no exact spelling to try.
std::optional<std::string> exact_path(const HostName& name, std::size_t count) {
  std::string path(name.from_root ? name.root : "");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string exact = exact_name(name.components[i].spelling);
    if (exact.empty()) return std::nullopt;
    path.append(exact).append("/");
  }
  return path;
}

// Hands every entry name of `dir`, listed afresh, to `visit` until it returns
// true. Returns 0, or the errno of the listing.
template <typename Visit>
int list_entries(int dir, Visit visit) {
  UniqueFd listing(
      retry_on_eintr([&] { return openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (listing.get() < 0) return errno;
  DIR* entries = fdopendir(listing.get());
  if (entries == nullptr) return errno;
  listing.release();
  int listing_error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(entries);
    if (entry == nullptr) {
      listing_error = errno;
      break;
    }
    if (visit(std::string_view(entry->d_name))) break;
  }
  closedir(entries);
  return listing_error;
}

// Opens `path` in `dir`. An entry opened as a file (not a directory or a mere
// place, O_PATH) must be a regular file or a character device: anything else is
// refused as a directory is (EISDIR), and before it is opened, because opening
// a FIFO, even without waiting, releases the process that waits at its other
// end, and a socket refuses every open as a missing device does (ENXIO). The
// caller still checks the type of what it opened: the entry may change between
// the look and the open, and the open never waits.
int open_entry(int dir, const char* path, int flags) {
  if ((flags & O_PATH) == 0) {
    struct stat info {};
    if (fstatat(dir, path, &info, 0) != 0) return -1;
    if (!opens_as_file(info.st_mode)) {
      errno = EISDIR;
      return -1;
    }
  }
  return retry_on_eintr([&] { return openat(dir, path, flags); });
}

// The host's directories as the name walk sees them, by descriptors: each
// step opens an entry within the directory reached, so that an entry name
// reaches the system as it is (a backslash in it separates nothing).
class DirectoryFolders final : public Folders {
 public:
  // At the working directory; `flags`: the open(2) flags of open().
  explicit DirectoryFolders(int flags = O_PATH | O_CLOEXEC) : flags_(flags) {}

  // Moves to `folder`, a host path: the drive's folder of a name from its
  // root.
  bool start_at(const std::string& folder) {
    return reached(retry_on_eintr([&] { return ::open(folder.c_str(), kDirectoryFlags); })) ==
           Outcome::kThere;
  }

  Outcome enter(const std::string& name) override {
    return reached(retry_on_eintr([&] { return openat(fd_, name.c_str(), kDirectoryFlags); }));
  }

  Outcome open(const std::string& name) override {
    const int fd = open_entry(fd_, name.c_str(), flags_);
    const Outcome outcome = outcome_of(fd);
    entry_.reset(fd);
    return outcome;
  }

  std::optional<std::vector<std::string>> list() override {
    std::vector<std::string> entries;
    const int listing_error = list_entries(fd_, [&](std::string_view entry_name) {
      entries.emplace_back(entry_name);
      return false;
    });
    if (listing_error == 0) return entries;
    error_ = listing_error;
    return std::nullopt;
  }

  // The entry spelled to the letter as the name is: "LOG." for LOG., whose
  // exact_name() "LOG" the walk tried first.
  std::string winner(const Component& component) override {
    return std::string(component.spelling);
  }

  // The directory reached: AT_FDCWD while it is the working directory.
  [[nodiscard]] int folder() const { return fd_; }
  // What open() opened.
  [[nodiscard]] int entry() const { return entry_.get(); }
  int release_entry() { return entry_.release(); }
  // The errno of the step that failed: ENOENT until one fails otherwise,
  // and so for an entry that is missing, or that no entry's 8.3 form names.
  [[nodiscard]] int error() const { return error_; }

 private:
  Outcome outcome_of(int fd) {
    if (fd >= 0) return Outcome::kThere;
    error_ = errno;
    return error_ == ENOENT ? Outcome::kMissing : Outcome::kFailed;
  }

  Outcome reached(int fd) {
    const Outcome outcome = outcome_of(fd);
    if (fd >= 0) {
      directory_.reset(fd);
      fd_ = fd;
    }
    return outcome;
  }

  int flags_;
  UniqueFd directory_;
  int fd_ = AT_FDCWD;
  UniqueFd entry_;
  int error_ = ENOENT;
};

// Moves `folders` to where the lookup of `name` starts.
bool start(const HostName& name, DirectoryFolders& folders) {
  return !name.from_root || folders.start_at(std::string(name.root));
}

// "NUL" and "CON" as the last component are DOS's devices in any directory
// that exists.
const char* device_path(DeviceWord word) {
  constexpr std::array<const char*, 3> kPaths = {nullptr, "/dev/null", "/dev/tty"};
  return kPaths.at(static_cast<std::size_t>(word));
}

// The name in directory `dir` of the entry that is `target` (by its device
// and inode), or nothing.
std::optional<std::string> name_in(int dir, const struct stat& target) {
  std::optional<std::string> found;
  (void)list_entries(dir, [&](std::string_view entry_name) {
    if (entry_name == "." || entry_name == "..") return false;
    const std::string entry(entry_name);
    struct stat info {};
    if (fstatat(dir, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        info.st_dev != target.st_dev || info.st_ino != target.st_ino) {
      return false;
    }
    found = entry;
    return true;
  });
  return found;
}

// The path of directory `dir` found as getcwd() finds the working
// directory's: each parent's entry that is the directory below it, up to the
// root (whose parent is itself). Empty when a parent cannot be read.
std::string directory_path(int dir) {
  constexpr int kDeepest = 4096;
  struct stat here {};
  UniqueFd current(
      retry_on_eintr([&] { return openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (current.get() < 0 || fstat(current.get(), &here) != 0) return {};
  std::string path;
  for (int depth = 0; depth < kDeepest; ++depth) {
    UniqueFd parent(retry_on_eintr(
        [&] { return openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    struct stat above {};
    if (parent.get() < 0 || fstat(parent.get(), &above) != 0) return {};
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) {
      return path.empty() ? "/" : path;
    }
    const std::optional<std::string> name = name_in(parent.get(), here);
    if (!name) return {};
    path.insert(0, "/" + *name);
    here = above;
    current.reset(parent.release());
  }
  return {};
}

// The host path of an open descriptor, as the kernel tells it in /proc; where
// there is no /proc (a plain chroot, a build root), found from the entries of
// the directories above it, `dir` being the one that holds it. Empty when it
// cannot be found.
std::string path_of(int fd, int dir = -1) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlink(link.c_str(), target.data(), target.size());
  if (n >= 0) {
    target.resize(static_cast<std::size_t>(n));
    return target;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) return {};
  if (S_ISDIR(info.st_mode)) return directory_path(fd);
  if (dir < 0) return {};
  const std::optional<std::string> name = name_in(dir, info);
  std::string folder = directory_path(dir);
  if (!name || folder.empty()) return {};
  if (folder.back() != '/') folder += '/';
  return folder + *name;
}

// Whether the process may write `path`, as far as the host can tell without
// opening it: only a plain refusal counts as no.
bool may_write(const std::string& path) {
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return true;
  return errno != EACCES && errno != EROFS && errno != EPERM;
}

// The name that the account file `file` (/etc/passwd or /etc/group: name,
// password, number, ...) gives the number `id`, or the number itself. Read
// as a plain file: a static program has no name service to ask.
std::string account_name(const char* file, unsigned id) {
  std::string number = std::to_string(id);
  const UniqueFd fd(retry_on_eintr([file] { return ::open(file, O_RDONLY | O_CLOEXEC); }));
  if (fd.get() < 0) return number;
  constexpr std::size_t kMost = 1 << 20;
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n =
        retry_on_eintr([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    if (n <= 0 || text.size() > kMost) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    const std::size_t name_end = line.find(':');
    const std::size_t id_start = line.find(':', name_end + 1);
    const std::size_t id_end =
        id_start == std::string_view::npos ? id_start : line.find(':', id_start + 1);
    if (name_end != 0 && name_end != std::string_view::npos && id_end != std::string_view::npos &&
        line.substr(id_start + 1, id_end - id_start - 1) == number) {
      return std::string(line.substr(0, name_end));
    }
    start = end + 1;
  }
  return number;
}

// Whether this process counts as a member of group `gid`.
bool in_group(gid_t gid) {
  if (gid == getegid()) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Who owns the entry that `fd` designates (at `path`), for a person who
// must let this process write it.
std::optional<WriteBarrier> write_barrier(int fd, const std::string& path, bool folder) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  WriteBarrier barrier;
  barrier.path = path;
  barrier.folder = folder;
  barrier.owner = account_name("/etc/passwd", info.st_uid);
  barrier.group = account_name("/etc/group", info.st_gid);
  barrier.user = account_name("/etc/passwd", geteuid());
  barrier.mode = info.st_mode & 07777;
  if (info.st_uid == geteuid()) {
    barrier.judged = WriteBarrier::Judged::kAsOwner;
  } else if (in_group(info.st_gid)) {
    barrier.judged = WriteBarrier::Judged::kAsGroup;
  }
  return barrier;
}

// The entries of `dir` that have no 8.3 form, in byte order.
std::vector<std::string> unreachable_entries(int dir) {
  std::vector<std::string> found;
  (void)list_entries(dir, [&found](std::string_view entry_name) {
    if (entry_name != "." && entry_name != ".." && !short_name(entry_name, LetterCase::kUpper)) {
      found.emplace_back(entry_name);
    }
    return false;
  });
  std::sort(found.begin(), found.end());
  return found;
}

// The file that a run would create for the last component `canonical` in
// directory `dir`, and whether it may.
void describe_created(HostView& view, int dir, std::string_view canonical) {
  const std::optional<std::string> file_name = created_name(canonical);
  if (!file_name) return;
  std::string folder = path_of(dir);
  if (folder.empty()) return;
  view.may_write = may_write(folder);
  if (!view.may_write) view.write_barrier = write_barrier(dir, folder, true);
  if (folder.back() != '/') folder += '/';
  view.host_path = folder + *file_name;
}

}  // namespace

HostView describe_host_file(const DosPath& path, const DriveRoot& root) {
  HostView view;
  const std::optional<HostName> name = take_apart(path, root);
  if (!name) return view;
  DirectoryFolders folders;
  const Found found = start(*name, folders) ? find_name(folders, name->components) : Found{};
  if (found.kind == Found::Kind::kNoFolder) return view;
  // The directory is named by a descriptor of its own, which the working
  // directory, reached by AT_FDCWD, has none of.
  UniqueFd here;
  int dir = folders.folder();
  if (dir == AT_FDCWD) {
    here.reset(retry_on_eintr([] { return ::open(".", kDirectoryFlags); }));
    if (here.get() < 0) return view;
    dir = here.get();
  }
  view.unreachable_entries = unreachable_entries(dir);
  if (found.kind == Found::Kind::kDevice) {
    view.host_path = device_path(found.device);
    view.exists = true;
  } else if (found.kind == Found::Kind::kFolder) {
    view.host_path = path_of(dir);
    view.exists = true;
  } else if (found.kind == Found::Kind::kEntry) {
    view.host_path = path_of(folders.entry(), dir);
    view.exists = true;
    view.may_write = view.host_path.empty() || may_write(view.host_path);
    if (!view.may_write) view.write_barrier = write_barrier(folders.entry(), view.host_path, false);
  } else {
    describe_created(view, dir, name->components.back().canonical);
  }
  return view;
}

OpenResult open_host_file(const DosPath& path, const DriveRoot& root, int flags) {
  // O_NONBLOCK: a FIFO without a writer would hold the open forever.
  flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const std::optional<HostName> name = take_apart(path, root);
  if (!name) return {kNoHandle, status::kPathNotFound};
  const Component& last = name->components.back();
  const auto opened = [](int fd) -> OpenResult {
    if (fd < 0) return {kNoHandle, dos_status(errno, Step::kOpen)};
    return {fd, {}};
  };
  // A device word, like a name that ends in a separator (the directory
  // itself), is no file to try: the walk answers it once its directory part
  // is found. Batch files test a directory with IF EXIST DIR\NUL.
  bool exact_missing = false;
  if (device_word(last.canonical) == DeviceWord::kNone && !last.canonical.empty()) {
    const std::size_t count = name->components.size();
    if (std::optional<std::string> direct = exact_path(*name, count)) {
      direct->pop_back();
      const int fd = open_entry(AT_FDCWD, direct->c_str(), flags);
      if (fd >= 0 || errno != ENOENT) return opened(fd);
      exact_missing = count == 1;
    }
  }
  DirectoryFolders folders(flags);
  const Found found =
      start(*name, folders) ? find_name(folders, name->components, exact_missing) : Found{};
  switch (found.kind) {
    case Found::Kind::kDevice:
      return opened(retry_on_eintr([&] { return ::open(device_path(found.device), flags); }));
    case Found::Kind::kFolder:
      return {kNoHandle, dos_status(EISDIR, Step::kOpen)};
    case Found::Kind::kEntry:
      return {folders.release_entry(), {}};
    case Found::Kind::kMissing:
    case Found::Kind::kFailed:
      return {kNoHandle, dos_status(folders.error(), Step::kOpen)};
    case Found::Kind::kNoFolder:
      break;
  }
  return {kNoHandle, dos_status(folders.error(), Step::kDirectory)};
}

Status create_host_file(const DosPath& path, const DriveRoot& root) {
  const std::optional<HostName> name = take_apart(path, root);
  if (!name) return status::kPathNotFound;
  const Component& last = name->components.back();
  if (device_word(last.canonical) != DeviceWord::kNone) return {};
  const std::optional<std::string> file_name = created_name(last.canonical);
  if (!file_name) return status::kPathNotFound;
  // O_EXCL: a file that another node has created meanwhile is never cut.
  const auto created = [](int fd) -> Status {
    if (fd < 0 && errno != EEXIST) return dos_status(errno, Step::kCreate);
    if (fd >= 0) ::close(fd);
    return {};
  };
  if (std::optional<std::string> direct = exact_path(*name, name->components.size() - 1)) {
    direct->append(*file_name);
    const int fd =
        retry_on_eintr([&] { return ::open(direct->c_str(), kCreateFlags, kCreateMode); });
    if (fd >= 0 || errno != ENOENT) return created(fd);
  }
  DirectoryFolders folders;
  if (!start(*name, folders) || !find_folder(folders, name->components)) {
    return dos_status(folders.error(), Step::kDirectory);
  }
  return created(retry_on_eintr(
      [&] { return openat(folders.folder(), file_name->c_str(), kCreateFlags, kCreateMode); }));
}

}  // namespace kestrin::host
