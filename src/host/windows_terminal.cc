// The console side of the Windows host: console modes, the key wait, the
// keyboard and serial ports, and what the console is and how wide.
#include <algorithm>
#include <array>
#include <string>

#include "host/windows_host.h"
#include "host/windows_internal.h"

namespace kestrin::host {
namespace {

constexpr DWORD kKeyPauseMs = 250;
// A key and what its press brings along arrive together, well within this.
constexpr DWORD kKeyTailMs = 20;
// Input key by key as it comes: no line editing, no echo, and Ctrl-C a key.
constexpr DWORD kCookedInput = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;

bool is_console_input(HANDLE handle) {
  DWORD events = 0;
  return GetNumberOfConsoleInputEvents(handle, &events) != FALSE;
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
}

// Keys that change what another key sends but are no key of their own: DOS
// waits through them too.
bool is_modifier(WORD virtual_key) {
  constexpr std::array<WORD, 8> kModifiers{VK_SHIFT,   VK_CONTROL, VK_MENU, VK_CAPITAL,
                                           VK_NUMLOCK, VK_SCROLL,  VK_LWIN, VK_RWIN};
  return std::ranges::find(kModifiers, virtual_key) != kModifiers.end();
}

// Waits for the press of one key, or until the console gives no more input.
void read_one_key(HANDLE input) {
  for (;;) {
    INPUT_RECORD record{};
    DWORD count = 0;
    if (!ReadConsoleInputW(input, &record, 1, &count) || count == 0) return;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
        !is_modifier(record.Event.KeyEvent.wVirtualKeyCode)) {
      return;
    }
  }
}

// The console modes that the program has changed, with the modes to put
// back: Ctrl-Break or closing the console window ends the program from
// another thread, which puts them back first. At most a channel's console
// and standard input are changed at a time.
struct SavedMode {
  HANDLE handle;
  DWORD mode;
};
SRWLOCK saved_modes_lock = SRWLOCK_INIT;
std::array<SavedMode, 4> saved_modes{};
std::size_t saved_mode_count = 0;

// Holds the table while it is read or changed.
class SavedModesHeld {
 public:
  SavedModesHeld() { AcquireSRWLockExclusive(&saved_modes_lock); }
  SavedModesHeld(const SavedModesHeld&) = delete;
  SavedModesHeld& operator=(const SavedModesHeld&) = delete;
  ~SavedModesHeld() { ReleaseSRWLockExclusive(&saved_modes_lock); }
};

BOOL WINAPI put_modes_back(DWORD /*event*/) {
  const SavedModesHeld held;
  for (std::size_t i = 0; i < saved_mode_count; ++i) {
    SetConsoleMode(saved_modes[i].handle, saved_modes[i].mode);
  }
  return FALSE;  // the default handling ends the program
}

// False when a field that is set has no DCB equivalent.
bool apply_serial_options(DCB& line, const SerialOptions& options) {
  if (options.speed) line.BaudRate = static_cast<DWORD>(*options.speed);
  if (options.parity) {
    switch (*options.parity) {
      case 'N':
        line.Parity = NOPARITY;
        line.fParity = FALSE;
        break;
      case 'E':
        line.Parity = EVENPARITY;
        line.fParity = TRUE;
        break;
      case 'O':
        line.Parity = ODDPARITY;
        line.fParity = TRUE;
        break;
      default:
        return false;
    }
  }
  if (options.data_bits) {
    if (!takes_data_bits(*options.data_bits)) return false;
    line.ByteSize = static_cast<BYTE>(*options.data_bits);
  }
  if (options.stop_bits) {
    if (*options.stop_bits == 1) {
      line.StopBits = ONESTOPBIT;
    } else if (*options.stop_bits == 2) {
      line.StopBits = TWOSTOPBITS;
    } else {
      return false;
    }
  }
  return true;
}

bool has_options(const SerialOptions& options) {
  return options.speed || options.parity || options.data_bits || options.stop_bits;
}

// The port that KESTRIN_COM1 or KESTRIN_COM2 names, else \\.\COM1 or \\.\COM2.
std::wstring serial_port_path(bool first) {
  const std::string_view name = serial_line_variable(first ? Device::kCom1 : Device::kCom2);
  const std::wstring variable(name.begin(), name.end());
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length =
      GetEnvironmentVariableW(variable.c_str(), path.data(), static_cast<DWORD>(path.size()));
  if (length > 0 && length < path.size()) {
    path.resize(length);
    return path;
  }
  return first ? L"\\\\.\\COM1" : L"\\\\.\\COM2";
}

}  // namespace

void save_console_mode(HANDLE handle, DWORD mode) {
  const SavedModesHeld held;
  if (saved_mode_count == saved_modes.size()) return;
  if (saved_mode_count == 0) SetConsoleCtrlHandler(put_modes_back, TRUE);
  saved_modes[saved_mode_count++] = {handle, mode};
}

void forget_console_mode(HANDLE handle) {
  const SavedModesHeld held;
  for (std::size_t i = 0; i < saved_mode_count; ++i) {
    if (saved_modes[i].handle != handle) continue;
    saved_modes[i] = saved_modes[--saved_mode_count];
    if (saved_mode_count == 0) SetConsoleCtrlHandler(put_modes_back, FALSE);
    return;
  }
}

bool is_console_output(HANDLE handle) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  return GetConsoleScreenBufferInfo(handle, &info) != FALSE;
}

bool write_console_text(HANDLE handle, std::string_view bytes) {
  const std::wstring text = wide_from_utf8(bytes);
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(text.size() - done);
    if (!WriteConsoleW(handle, text.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

DeviceInfo WindowsHost::device_info(Handle handle) {
  HANDLE native = native_of(handle);
  if (GetFileType(native) != FILE_TYPE_CHAR) return {};
  // A console counts as the console; NUL, serial ports and printers do not.
  return {true, is_console_input(native), is_console_output(native)};
}

Status WindowsHost::set_raw(Handle handle) {
  OpenFile* file = find_open_file(handle);
  if (file == nullptr) return status::kGeneralFailure;
  if (file->saved_mode || !is_console_input(file->native)) {
    // The screen, NUL and their kind pass every byte on as it is already.
    return {};
  }
  DWORD mode = 0;
  if (!GetConsoleMode(file->native, &mode)) return status::kGeneralFailure;
  save_console_mode(file->native, mode);
  if (!SetConsoleMode(file->native, mode & ~kCookedInput)) {
    forget_console_mode(file->native);
    return status::kGeneralFailure;
  }
  file->saved_mode = mode;
  return {};
}

OpenResult WindowsHost::open_device(Device device, const SerialOptions& options) {
  if (device == Device::kKeyboard) {
    HANDLE input =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return {kNoHandle, status::kNoSuchUnit};
    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode)) {
      CloseHandle(input);
      return {kNoHandle, status::kNoSuchUnit};
    }
    save_console_mode(input, mode);
    if (!SetConsoleMode(input, mode & ~kCookedInput)) {
      forget_console_mode(input);
      CloseHandle(input);
      return {kNoHandle, status::kGeneralFailure};
    }
    const Handle handle = remember(input);
    find_open_file(handle)->saved_mode = mode;
    return {handle, {}};
  }
  const std::wstring path = serial_port_path(device == Device::kCom1);
  HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  // A port that is there but will not open (another program holds it, or
  // the name is no port) is as unavailable to DOS as one that is missing.
  if (port == INVALID_HANDLE_VALUE) return {kNoHandle, status::kNoSuchUnit};
  if (has_options(options)) {
    DCB line{};
    line.DCBlength = sizeof line;
    if (!GetCommState(port, &line) || !apply_serial_options(line, options) ||
        !SetCommState(port, &line)) {
      CloseHandle(port);
      return {kNoHandle, status::kOptionsRefused};
    }
  }
  return {remember(port), {}};
}

DeviceProbe WindowsInspector::probe_device(Device device, const SerialOptions& options) {
  if (device == Device::kKeyboard) {
    // The run's own open and its mode read, without the change of mode:
    // another handle to the console changes nothing on it.
    HANDLE input =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return {status::kNoSuchUnit, DeviceDoubt::kNone, {}};
    DWORD mode = 0;
    const bool console = GetConsoleMode(input, &mode) != FALSE;
    CloseHandle(input);
    return {console ? Status{} : status::kNoSuchUnit, DeviceDoubt::kNone, {}};
  }
  // A port is never opened to find out: its open raises its modem lines
  // (DTR, RTS). Whether a device name is there, the system's list of device
  // names tells; whether a path is there, its attributes. Whether another
  // program holds it now only an open tells: it is taken to be free, which
  // lets the run go on to find out.
  const std::wstring path = serial_port_path(device == Device::kCom1);
  constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
  const std::wstring name =
      path.starts_with(kDevicePrefix) ? path.substr(kDevicePrefix.size()) : path;
  if (name.find_first_of(L"\\/") == std::wstring::npos) {
    std::wstring target(MAX_PATH, L'\0');
    if (QueryDosDeviceW(name.c_str(), target.data(), static_cast<DWORD>(target.size())) == 0 &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return {status::kNoSuchUnit, DeviceDoubt::kNone, {}};
    }
  } else if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return {status::kNoSuchUnit, DeviceDoubt::kNone, {}};
  }
  // The options are checked on settings of our own, as the run applies
  // them to the line's; a speed the port's driver lacks only its open tells.
  DCB line{};
  line.DCBlength = sizeof line;
  if (has_options(options) && !apply_serial_options(line, options)) {
    return {status::kOptionsRefused, DeviceDoubt::kNone, {}};
  }
  return {};
}

void WindowsHost::wait_for_key() {
  Sleep(kKeyPauseMs);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (!GetConsoleMode(input, &saved)) return;
  save_console_mode(input, saved);
  if (SetConsoleMode(input, saved & ~kCookedInput)) {
    // Keys typed before the prompt was out do not end the wait.
    FlushConsoleInputBuffer(input);
    read_one_key(input);
    Sleep(kKeyTailMs);
    FlushConsoleInputBuffer(input);
    SetConsoleMode(input, saved);
  }
  // Forgotten last: until then, Ctrl-Break still puts the mode back.
  forget_console_mode(input);
}

bool WindowsHost::is_terminal(StdStream stream) {
  return is_console(
      GetStdHandle(stream == StdStream::kInput ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE));
}

int WindowsHost::terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool WindowsHost::utf8_console() { return true; }

// A console takes text, not bytes: what the console writer drew in UTF-8 goes
// out as UTF-16. A file or pipe gets the bytes as they are.
void WindowsHost::write_console(std::string_view bytes) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!is_console(output)) {
    write_all(output, bytes.data(), bytes.size());
    return;
  }
  write_console_text(output, bytes);
}

}  // namespace kestrin::host
