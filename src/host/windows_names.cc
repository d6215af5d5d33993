// Which host file a DOS name designates on Windows. The file system compares
// names without regard to case and finds a long name through its own short
// name, so the name is first opened as it is. Where that fails, every
// component is matched against the live directory as on any other host: the
// entry spelled as given wins, else the first entry in byte order whose own
// 8.3 form is the same DOS name. That finds LONGFILE.DAT as longfilename.dat
// on volumes that keep no short names, and on those that do.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos/letters.h"
#include "host/dos/short_name.h"
#include "host/windows_internal.h"

namespace kestrin::host {
namespace {

// A path with this prefix reaches the file system as it is: PRN, AUX or COM1
// in a directory are then ordinary files, as they are to DOS programs that
// name them without a colon, and no blank or dot at the end is dropped.
constexpr std::wstring_view kVerbatimPrefix = L"\\\\?\\";
constexpr DWORD kShareWithOtherNodes = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr Status kPathNotFound{dos::kPathNotFound, dos::kPathNotFound};
constexpr Status kFileNotFound{dos::kFileNotFound, dos::kFileNotFound};
constexpr Status kAccessDenied{dos::kAccessDenied, dos::kAccessDenied};

bool is_not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool is_not_found(const Status& status) {
  return status.error == dos::kFileNotFound || status.error == dos::kPathNotFound;
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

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

std::wstring root_of(const HostName& name) {
  std::wstring root(kVerbatimPrefix);
  root += static_cast<wchar_t>(name.drive);
  root += L':';
  return root;
}

// The host path of the first `count` components spelled as given, or nothing
// when one of them has no spelling to try.
std::optional<std::wstring> exact_path(const HostName& name, std::size_t count) {
  std::wstring path = root_of(name);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string exact = exact_name(name.components[i].spelling);
    if (exact.empty()) return std::nullopt;
    path += L'\\';
    path += wide_from_dos(exact);
  }
  return path;
}

// The entry of `directory` whose name matches `component`, listing it afresh.
// Names that code page 437 cannot hold have no 8.3 form and match nothing.
std::optional<std::wstring> matching_entry(const std::wstring& directory,
                                           const Component& component) {
  WIN32_FIND_DATAW entry{};
  const std::wstring pattern = directory + L"\\*";
  HANDLE listing =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<std::string> entries;
  std::vector<std::wstring> wide_entries;
  do {
    bool lossy = false;
    std::string entry_name = dos_from_wide(entry.cFileName, &lossy);
    if (lossy) continue;
    entries.push_back(std::move(entry_name));
    wide_entries.emplace_back(entry.cFileName);
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
  const auto chosen = chosen_entry(entries, component.canonical, exact_name(component.spelling));
  if (!chosen) return std::nullopt;
  return wide_entries[*chosen];
}

// The name within `directory` of the entry that `component` designates: the
// one spelled as given when it is there, else a match from the listing.
std::optional<std::wstring> find_entry(const std::wstring& directory, const Component& component) {
  const std::string exact = exact_name(component.spelling);
  if (!exact.empty()) {
    const std::wstring name = wide_from_dos(exact);
    const std::wstring path = directory + L"\\" + name;
    // Anything but "not there" is for the open that follows to report.
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
        !is_not_found(GetLastError())) {
      return name;
    }
  }
  return matching_entry(directory, component);
}

// The host path of the directory that holds the last component, found
// component by component.
std::optional<std::wstring> find_directory(const HostName& name) {
  std::wstring directory = root_of(name);
  for (std::size_t i = 0; i + 1 < name.components.size(); ++i) {
    if (name.components[i].canonical.empty()) return std::nullopt;
    const std::optional<std::wstring> entry = find_entry(directory, name.components[i]);
    if (!entry) return std::nullopt;
    directory += L'\\';
    directory += *entry;
    if (!is_directory(directory)) return std::nullopt;
  }
  return directory;
}

// "NUL" and "CON" as the last component are DOS's devices in any directory
// that exists;
// CON reads the console's keyboard and writes its screen.
const wchar_t* device_path(std::string_view last, DWORD access) {
  const DeviceWord word = device_word(last);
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
  if (!name) return {INVALID_HANDLE_VALUE, kPathNotFound};
  const Component& last = name->components.back();
  if (!drive_exists(name->drive)) return {INVALID_HANDLE_VALUE, kPathNotFound};
  // A device word, like a name that ends in a separator (the directory
  // itself, which DOS never opens as a file), needs its directory part to
  // exist: batch files test a directory with IF EXIST DIR\NUL.
  const wchar_t* device = device_path(last.canonical, access);
  if (device != nullptr || last.canonical.empty()) {
    if (!find_directory(*name)) return {INVALID_HANDLE_VALUE, kPathNotFound};
    if (device == nullptr) return {INVALID_HANDLE_VALUE, kAccessDenied};
    return open_native(device, access, Step::kOpen);
  }

  const std::size_t count = name->components.size();
  if (const std::optional<std::wstring> direct = exact_path(*name, count)) {
    const NativeOpen opened = open_native(*direct, access, Step::kOpen);
    if (!is_not_found(opened.status)) return opened;
  }
  const std::optional<std::wstring> directory = find_directory(*name);
  if (!directory) return {INVALID_HANDLE_VALUE, kPathNotFound};
  const std::optional<std::wstring> entry = find_entry(*directory, last);
  if (!entry) return {INVALID_HANDLE_VALUE, kFileNotFound};
  return open_native(*directory + L"\\" + *entry, access, Step::kOpen);
}

HostView describe_host_file(const DosPath& path) {
  HostView view;
  const std::optional<HostName> name = take_apart(path);
  if (!name) return view;
  const Component& last = name->components.back();
  // As for the open: a device word is there only where its drive and
  // directory are.
  if (!drive_exists(name->drive)) return view;
  const std::optional<std::wstring> directory = find_directory(*name);
  if (!directory) return view;
  if (const wchar_t* device = device_path(last.canonical, GENERIC_READ)) {
    view.host_path = dos_from_wide(device);
    view.exists = true;
    return view;
  }
  // As a person writes it: without the prefix that lifts the length limit.
  const auto shown = [](std::wstring_view host_path) {
    return dos_from_wide(host_path.substr(kVerbatimPrefix.size()));
  };
  if (last.canonical.empty()) {
    view.host_path = shown(*directory);
    view.exists = true;
    return view;
  }
  if (const std::optional<std::wstring> entry = find_entry(*directory, last)) {
    const std::wstring file = *directory + L"\\" + *entry;
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      view.host_path = shown(file);
      view.exists = true;
      view.may_write = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
      return view;
    }
  }
  if (const std::optional<std::string> file_name = created_name(last.canonical)) {
    view.host_path = shown(*directory + L"\\" + wide_from_dos(*file_name));
  }
  return view;
}

Status create_host_file(const DosPath& path) {
  const std::optional<HostName> name = take_apart(path);
  if (!name) return kPathNotFound;
  const Component& last = name->components.back();
  if (device_path(last.canonical, GENERIC_WRITE) != nullptr) return {};
  if (!drive_exists(name->drive)) return kPathNotFound;
  const std::optional<std::string> file_name = created_name(last.canonical);
  if (!file_name) return kPathNotFound;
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
  const std::optional<std::wstring> directory = find_directory(*name);
  if (!directory) return kPathNotFound;
  return status_of(create_in(*directory));
}

}  // namespace kestrin::host
