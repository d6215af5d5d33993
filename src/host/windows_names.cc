// Which host file a DOS name designates on Windows. The file system compares
// names without regard to case and finds a long name through its own short
// name, so the name is first opened as it is. Where that fails, every
// component is matched against the live directory as on any other host: the
// entry spelled as given wins, else the first entry in byte order whose own
// 8.3 form is the same DOS name (the walk of name_walk.h, over this volume's
// directories). That finds LONGFILE.DAT as longfilename.dat on volumes that
// keep no short names, and on those that do.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/dos/letters.h"
#include "host/dos/name_walk.h"
#include "host/dos/short_name.h"
#include "host/windows_internal.h"

namespace kestrin::host {
namespace {

// A path with this prefix reaches the file system as it is: PRN, AUX or COM1
// in a directory are then ordinary files, as they are to DOS programs that
// name them without a colon, and no blank or dot at the end is dropped.
constexpr std::wstring_view kVerbatimPrefix = L"\\\\?\\";
constexpr DWORD kShareWithOtherNodes = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool is_not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool is_not_found(const Status& status) {
  return status.error == dos::kFileNotFound || status.error == dos::kPathNotFound;
}

// The directories of a volume as the name walk sees them, by path: the
// directory reached, and the entry that open() found there.
class VolumeFolders final : public Folders {
 public:
  // At `root`, the drive's root.
  explicit VolumeFolders(std::string root) : folder_(std::move(root)) {}

  // Any failure but a missing entry is no directory to step into.
  Outcome enter(const std::string& name) override {
    std::string path = folder_ + '\\' + name;
    const DWORD attributes = GetFileAttributesW(wide_from_dos(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && is_not_found(GetLastError())) {
      return Outcome::kMissing;
    }
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Outcome::kFailed;
    }
    folder_ = std::move(path);
    return Outcome::kThere;
  }

  // Opens nothing: finds the entry, which is there unless the file system
  // says that nothing is; any other failure is for the open that follows
  // to report.
  Outcome open(const std::string& name) override {
    std::string path = folder_ + '\\' + name;
    if (GetFileAttributesW(wide_from_dos(path).c_str()) == INVALID_FILE_ATTRIBUTES &&
        is_not_found(GetLastError())) {
      return Outcome::kMissing;
    }
    entry_ = std::move(path);
    return Outcome::kThere;
  }

  // Names that code page 437 cannot hold have no 8.3 form and match nothing.
  std::optional<std::vector<std::string>> list() override {
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = wide_from_dos(folder_) + L"\\*";
    HANDLE listing = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                      FindExSearchNameMatch, nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<std::string> entries;
    do {
      bool lossy = false;
      std::string entry_name = dos_from_wide(entry.cFileName, &lossy);
      if (!lossy) entries.push_back(std::move(entry_name));
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
    return entries;
  }

  // The name that the walk tried first.
  std::string winner(const Component& component) override { return exact_name(component.spelling); }

  // The path of the directory reached.
  [[nodiscard]] const std::string& folder() const { return folder_; }
  // The path of the entry that open() found.
  [[nodiscard]] const std::string& entry() const { return entry_; }

 private:
  std::string folder_;
  std::string entry_;
};

// A name taken apart: its drive and the components after the root.
struct HostName {
  char drive = 0;
  std::vector<Component> components;
};

// Nothing when the name does not start with a drive letter and a root.
std::optional<HostName> take_apart(const DosPath& path) {
  const std::string_view canonical = path.canonical;
  constexpr std::size_t kRootLength = 3;
  if (canonical.size() < kRootLength || canonical[1] != ':' || !is_separator(canonical[2])) {
    return std::nullopt;
  }
  HostName name;
  name.drive = raise_letter(canonical[0]);
  if (name.drive < 'A' || name.drive > 'Z') return std::nullopt;
  std::optional<std::vector<Component>> components = components_from(path, kRootLength);
  if (!components) return std::nullopt;
  name.components = std::move(*components);
  return name;
}

std::string root_of(const HostName& name) { return {'\\', '\\', '?', '\\', name.drive, ':'}; }

// The host path of the first `count` components spelled as given, or nothing
// when one of them has no spelling to try.
std::optional<std::wstring> exact_path(const HostName& name, std::size_t count) {
  std::wstring path = wide_from_dos(root_of(name));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string exact = exact_name(name.components[i].spelling);
    if (exact.empty()) return std::nullopt;
    path += L'\\';
    path += wide_from_dos(exact);
  }
  return path;
}

// "NUL" and "CON" as the last component are DOS's devices in any directory
// that exists;
// CON reads the console's keyboard and writes its screen.
const wchar_t* device_path(DeviceWord word, DWORD access) {
  if (word == DeviceWord::kNone) return nullptr;
  if (word == DeviceWord::kNul) return L"NUL";
  return access == GENERIC_READ ? L"CONIN$" : L"CONOUT$";
}

NativeOpen open_native(const std::wstring& path, DWORD access, Step step) {
  HANDLE handle = CreateFileW(path.c_str(), access, kShareWithOtherNodes, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {handle, dos_status(GetLastError(), step)};
  return {handle, {}};
}

}  // namespace

std::wstring wide_from_dos(std::string_view bytes) {
  constexpr UINT kDosCodePage = 437;
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  std::wstring text(bytes.size(), L'\0');
  const int made = MultiByteToWideChar(kDosCodePage, 0, bytes.data(), size, text.data(), size);
  text.resize(static_cast<std::size_t>(made > 0 ? made : 0));
  return text;
}

std::string dos_from_wide(std::wstring_view text, bool* lossy) {
  constexpr UINT kDosCodePage = 437;
  if (lossy != nullptr) *lossy = false;
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // One byte per character in a single-byte code page; a surrogate pair
  // becomes one '?', so the size is an upper bound.
  std::string bytes(text.size(), '\0');
  BOOL used_default = FALSE;
  const int made = WideCharToMultiByte(kDosCodePage, WC_NO_BEST_FIT_CHARS, text.data(), size,
                                       bytes.data(), size, "?", &used_default);
  bytes.resize(static_cast<std::size_t>(made > 0 ? made : 0));
  if (lossy != nullptr) *lossy = used_default != FALSE || made <= 0;
  return bytes;
}

std::wstring wide_from_utf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  std::wstring text(bytes.size(), L'\0');
  const int made = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, text.data(), size);
  text.resize(static_cast<std::size_t>(made > 0 ? made : 0));
  return text;
}

bool drive_exists(char drive) {
  drive = raise_letter(drive);
  if (drive < 'A' || drive > 'Z') return false;
  const std::array<wchar_t, 4> root{static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
  return GetDriveTypeW(root.data()) != DRIVE_NO_ROOT_DIR;
}

NativeOpen open_host_file(const DosPath& path, DWORD access) {
  const std::optional<HostName> name = take_apart(path);
  if (!name) return {INVALID_HANDLE_VALUE, status::kPathNotFound};
  const Component& last = name->components.back();
  if (!drive_exists(name->drive)) return {INVALID_HANDLE_VALUE, status::kPathNotFound};
  // A device word, like a name that ends in a separator (the directory
  // itself, which DOS never opens as a file), is no file to try: the walk
  // answers it once its directory part is found. Batch files test a
  // directory with IF EXIST DIR\NUL.
  if (device_word(last.canonical) == DeviceWord::kNone && !last.canonical.empty()) {
    if (const std::optional<std::wstring> direct = exact_path(*name, name->components.size())) {
      const NativeOpen opened = open_native(*direct, access, Step::kOpen);
      if (!is_not_found(opened.status)) return opened;
    }
  }
  VolumeFolders folders(root_of(*name));
  const Found found = find_name(folders, name->components);
  switch (found.kind) {
    case Found::Kind::kDevice:
      return open_native(device_path(found.device, access), access, Step::kOpen);
    case Found::Kind::kFolder:
      return {INVALID_HANDLE_VALUE, status::kAccessDenied};
    case Found::Kind::kEntry:
      return open_native(wide_from_dos(folders.entry()), access, Step::kOpen);
    case Found::Kind::kMissing:
    case Found::Kind::kFailed:
      return {INVALID_HANDLE_VALUE, status::kFileNotFound};
    case Found::Kind::kNoFolder:
      break;
  }
  return {INVALID_HANDLE_VALUE, status::kPathNotFound};
}

HostView describe_host_file(const DosPath& path) {
  HostView view;
  const std::optional<HostName> name = take_apart(path);
  if (!name || !drive_exists(name->drive)) return view;
  VolumeFolders folders(root_of(*name));
  const Found found = find_name(folders, name->components);
  // As a person writes it: without the prefix that lifts the length limit.
  const auto shown = [](const std::string& host_path) {
    return host_path.substr(kVerbatimPrefix.size());
  };
  switch (found.kind) {
    case Found::Kind::kNoFolder:
      return view;
    case Found::Kind::kDevice:
      view.host_path = dos_from_wide(device_path(found.device, GENERIC_READ));
      view.exists = true;
      return view;
    case Found::Kind::kFolder:
      view.host_path = shown(folders.folder());
      view.exists = true;
      return view;
    case Found::Kind::kEntry: {
      const DWORD attributes = GetFileAttributesW(wide_from_dos(folders.entry()).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        view.host_path = shown(folders.entry());
        view.exists = true;
        view.may_write = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
        return view;
      }
      break;
    }
    case Found::Kind::kMissing:
    case Found::Kind::kFailed:
      break;
  }
  if (const std::optional<std::string> file_name =
          created_name(name->components.back().canonical)) {
    view.host_path = shown(folders.folder() + '\\' + *file_name);
  }
  return view;
}

Status create_host_file(const DosPath& path) {
  const std::optional<HostName> name = take_apart(path);
  if (!name) return status::kPathNotFound;
  const Component& last = name->components.back();
  if (device_word(last.canonical) != DeviceWord::kNone) return {};
  if (!drive_exists(name->drive)) return status::kPathNotFound;
  const std::optional<std::string> file_name = created_name(last.canonical);
  if (!file_name) return status::kPathNotFound;
  const std::wstring wide_name = wide_from_dos(*file_name);
  // CREATE_NEW: a file that another node has created meanwhile is never cut.
  const auto create_in = [&wide_name](const std::wstring& directory) -> DWORD {
    const std::wstring file = directory + L"\\" + wide_name;
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, kShareWithOtherNodes, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : error;
    }
    CloseHandle(handle);
    return ERROR_SUCCESS;
  };
  const auto status_of = [](DWORD error) {
    return error == ERROR_SUCCESS ? Status{} : dos_status(error, Step::kCreate);
  };
  if (const std::optional<std::wstring> direct = exact_path(*name, name->components.size() - 1)) {
    const DWORD error = create_in(*direct);
    if (error != ERROR_PATH_NOT_FOUND) return status_of(error);
  }
  VolumeFolders folders(root_of(*name));
  if (!find_folder(folders, name->components)) return status::kPathNotFound;
  return status_of(create_in(wide_from_dos(folders.folder())));
}

}  // namespace kestrin::host
