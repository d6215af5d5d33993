#include "host/windows_host.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "host/windows_internal.h"

namespace kestrin::host {
namespace {

static_assert(std::is_same_v<HANDLE, void*>);
static_assert(std::is_same_v<DWORD, unsigned long>);

// Nothing more fits on the disk: the write stops short, which the channel
// layer reports as a full disk.
bool is_full(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

}  // namespace

WriteOutcome write_all(HANDLE handle, const char* data, std::size_t size) {
  WriteOutcome out;
  while (out.count < size) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - out.count, MAXDWORD));
    DWORD written = 0;
    const BOOL ok = WriteFile(handle, data + out.count, chunk, &written, nullptr);
    out.count += written;
    if (!ok) {
      out.error = GetLastError();
      break;
    }
    if (written == 0) break;
  }
  return out;
}

namespace {

// What a host error is to DOS. A full disk on write never gets here, it is a
// short count.
constexpr auto kErrors = std::to_array<ErrorRow<DWORD>>({
    // Another process holds the file open without sharing it, or its range locked.
    {ERROR_SHARING_VIOLATION, kEveryStep, {dos::kAccessDenied, dos::kSharingViolation}},
    {ERROR_LOCK_VIOLATION, kEveryStep, status::kLockHeld},
    {ERROR_IO_PENDING, steps(Step::kLock), status::kLockHeld},
    {ERROR_FILE_NOT_FOUND, steps(Step::kOpen), status::kFileNotFound},
    {ERROR_FILE_NOT_FOUND, kNameSteps, status::kPathNotFound},
    {ERROR_PATH_NOT_FOUND, kNameSteps, status::kPathNotFound},
    {ERROR_INVALID_DRIVE, kNameSteps, status::kPathNotFound},
    {ERROR_BAD_PATHNAME, kNameSteps, status::kPathNotFound},
    {ERROR_INVALID_NAME, kNameSteps, status::kPathNotFound},
    {ERROR_DIRECTORY, kNameSteps, status::kPathNotFound},
    {ERROR_FILENAME_EXCED_RANGE, kNameSteps, status::kPathNotFound},
    {ERROR_ACCESS_DENIED, kNameSteps, status::kAccessDenied},
    {ERROR_WRITE_PROTECT, kNameSteps, status::kAccessDenied},
    {ERROR_DISK_FULL, steps(Step::kCreate), status::kNoRoom},
    {ERROR_HANDLE_DISK_FULL, steps(Step::kCreate), status::kNoRoom},
    {ERROR_CANNOT_MAKE, steps(Step::kCreate), status::kNoRoom},  // a full root directory on FAT
    // A flush that finds no room is a full disk; a write reports it as a
    // short count instead.
    {ERROR_DISK_FULL, steps(Step::kFlush), plain(dos::kDiskFull)},
    {ERROR_HANDLE_DISK_FULL, steps(Step::kFlush), plain(dos::kDiskFull)},
    {ERROR_TOO_MANY_OPEN_FILES, kNameSteps, status::kTooManyOpenFiles},
});

}  // namespace

Status dos_status(DWORD error, Step step) { return status_in(kErrors, error, step); }

std::wstring_view command_arguments(std::wstring_view command_line) {
  const auto is_blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  // The program name may be quoted in parts; a quote does not escape there.
  bool quoted = false;
  std::size_t i = 0;
  for (; i < command_line.size(); ++i) {
    if (command_line[i] == L'"') {
      quoted = !quoted;
    } else if (!quoted && is_blank(command_line[i])) {
      break;
    }
  }
  while (i < command_line.size() && is_blank(command_line[i])) ++i;
  return command_line.substr(i);
}

WindowsHost::WindowsHost(int /*argc*/, char** /*argv*/, int skipped) : skipped_(skipped) {}

WindowsHost::~WindowsHost() {
  while (!open_files_.empty()) close(open_files_.back().handle);
  if (environment_block_ != nullptr) FreeEnvironmentStringsA(environment_block_);
}

WindowsHost::OpenFile* WindowsHost::find_open_file(Handle handle) {
  const auto it = std::find_if(open_files_.begin(), open_files_.end(),
                               [handle](const OpenFile& f) { return f.handle == handle; });
  return it == open_files_.end() ? nullptr : &*it;
}

void* WindowsHost::native_of(Handle handle) {
  const OpenFile* file = find_open_file(handle);
  return file == nullptr ? INVALID_HANDLE_VALUE : file->native;
}

Handle WindowsHost::remember(void* native) {
  const Handle handle = next_handle_++;
  open_files_.push_back(OpenFile{handle, native, false, std::nullopt, false});
  return handle;
}

OpenResult WindowsHost::open(const DosPath& path, Access access) {
  DWORD rights = GENERIC_READ;
  if (access == Access::kWrite) rights = GENERIC_WRITE;
  if (access == Access::kReadWrite) rights = GENERIC_READ | GENERIC_WRITE;
  const NativeOpen opened = open_host_file(path, rights);
  if (!opened.status.ok()) return {kNoHandle, opened.status};
  const Handle handle = remember(opened.handle);
  find_open_file(handle)->console_output =
      GetFileType(opened.handle) == FILE_TYPE_CHAR && is_console_output(opened.handle);
  return {handle, {}};
}

Status WindowsHost::create(const DosPath& path) { return create_host_file(path); }

TransferResult WindowsHost::read(Handle handle, char* buffer, std::size_t size) {
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
  DWORD got = 0;
  if (!ReadFile(native_of(handle), buffer, wanted, &got, nullptr)) {
    const DWORD error = GetLastError();
    // The other end of a pipe went away: the end of its data.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {0, {}};
    return {0, dos_status(error, Step::kRead)};
  }
  return {got, {}};
}

TransferResult WindowsHost::write(Handle handle, const char* data, std::size_t size) {
  // The channel layer draws what goes to a console in UTF-8, as for the screen.
  if (const OpenFile* file = find_open_file(handle); file != nullptr && file->console_output) {
    if (write_console_text(file->native, std::string_view(data, size))) return {size, {}};
    return {0, dos_status(GetLastError(), Step::kWrite)};
  }
  const WriteOutcome out = write_all(native_of(handle), data, size);
  if (out.error == ERROR_SUCCESS || is_full(out.error)) return {out.count, {}};
  return {out.count, dos_status(out.error, Step::kWrite)};
}

SeekResult WindowsHost::seek(Handle handle, std::int64_t offset, Origin origin) {
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(native_of(handle), distance, &position,
                        origin == Origin::kEnd ? FILE_END : FILE_BEGIN)) {
    return {0, dos_status(GetLastError(), Step::kSeek)};
  }
  return {position.QuadPart, {}};
}

// SetEndOfFile cuts at the file position; the position is put back after,
// so that cutting a file does not move it.
Status WindowsHost::truncate(Handle handle, std::int64_t length) {
  HANDLE native = native_of(handle);
  LARGE_INTEGER here{};
  if (!SetFilePointerEx(native, LARGE_INTEGER{}, &here, FILE_CURRENT)) {
    return dos_status(GetLastError(), Step::kTruncate);
  }
  LARGE_INTEGER cut{};
  cut.QuadPart = length;
  const bool ok = SetFilePointerEx(native, cut, nullptr, FILE_BEGIN) && SetEndOfFile(native);
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  SetFilePointerEx(native, here, nullptr, FILE_BEGIN);
  return ok ? Status{} : dos_status(error, Step::kTruncate);
}

Status WindowsHost::flush(Handle handle) {
  if (FlushFileBuffers(native_of(handle))) return {};
  return dos_status(GetLastError(), Step::kFlush);
}

Status WindowsHost::close(Handle handle) {
  OpenFile* file = find_open_file(handle);
  if (file == nullptr) return dos_status(ERROR_INVALID_HANDLE, Step::kClose);
  const OpenFile closing = *file;
  open_files_.erase(open_files_.begin() + (file - open_files_.data()));
  // Windows lets go of a closed handle's locks only when it gets round to it;
  // the next node should not have to wait for that.
  if (closing.locked) unlock_whole_file(closing.native);
  if (closing.saved_mode) {
    SetConsoleMode(closing.native, *closing.saved_mode);
    forget_console_mode(closing.native);
  }
  if (!CloseHandle(closing.native)) return dos_status(GetLastError(), Step::kClose);
  return {};
}

char WindowsHost::current_drive() {
  std::wstring directory(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length =
        GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
    if (length < directory.size()) {
      directory.resize(length);
      break;
    }
    directory.resize(length);
  }
  if (directory.size() >= 2 && directory[1] == L':' && directory[0] < 0x80 &&
      drive_exists(static_cast<char>(directory[0]))) {
    return static_cast<char>(directory[0] & ~0x20);
  }
  // A network path (\\server\share) has no drive letter: this one has no
  // current directory, so a name relative to it is "device unavailable"
  // rather than a file on some other drive.
  return '@';
}

std::optional<DirectoryPath> WindowsHost::current_directory(char drive) {
  if (!drive_exists(drive)) return std::nullopt;
  const std::array<wchar_t, 3> drive_only{static_cast<wchar_t>(drive), L':', L'\0'};
  // "D:" alone is the current directory of drive D, which Windows keeps for
  // every drive besides the current one.
  std::wstring full(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(drive_only.data(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return std::nullopt;
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length + 1);
  }
  constexpr std::size_t kRootLength = 3;
  if (full.size() < kRootLength || full[1] != L':') return std::nullopt;
  bool lossy = false;
  std::string directory = dos_from_wide(std::wstring_view(full).substr(kRootLength), &lossy);
  if (lossy) {
    // A directory named in characters that DOS text cannot hold (a user
    // directory in Cyrillic) may still have a short name that it can.
    std::wstring short_form(full.size() + 1, L'\0');
    const DWORD length =
        GetShortPathNameW(full.c_str(), short_form.data(), static_cast<DWORD>(short_form.size()));
    if (length > kRootLength && length < short_form.size()) {
      short_form.resize(length);
      std::string short_directory =
          dos_from_wide(std::wstring_view(short_form).substr(kRootLength), &lossy);
      if (!lossy) directory = std::move(short_directory);
    }
  }
  // A Windows name never holds a backslash: each one ends a component.
  DirectoryPath components;
  for (std::size_t start = 0; start < directory.size();) {
    const std::size_t end = std::min(directory.find('\\', start), directory.size());
    if (end > start) components.push_back(directory.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

std::string WindowsHost::raw_command_tail() {
  std::wstring_view arguments = command_arguments(GetCommandLineW());
  // A skipped argument is a plain word ("--explain"), split as the name is.
  for (int i = 0; i < skipped_; ++i) arguments = command_arguments(arguments);
  std::string tail = dos_from_wide(arguments);
  if (tail.size() > kMaxCommandTail) tail.resize(kMaxCommandTail);
  return tail;
}

HostView WindowsInspector::describe(const DosPath& path) { return describe_host_file(path); }

std::optional<std::string_view> WindowsHost::environment_value(std::string_view name) {
  return value_in(environment(), name);
}

std::vector<std::string_view> WindowsHost::environment() {
  if (environment_block_ == nullptr) environment_block_ = GetEnvironmentStringsA();
  std::vector<std::string_view> strings;
  for (const char* entry = environment_block_; entry != nullptr && *entry != '\0';) {
    const std::string_view text(entry);
    strings.push_back(text);
    entry += text.size() + 1;
  }
  return strings;
}

LocalTime WindowsHost::local_time() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  constexpr int kMicrosecondsPerMillisecond = 1000;
  return {now.wYear,
          now.wMonth,
          now.wDay,
          now.wHour,
          now.wMinute,
          now.wSecond,
          now.wMilliseconds * kMicrosecondsPerMillisecond};
}

}  // namespace kestrin::host
