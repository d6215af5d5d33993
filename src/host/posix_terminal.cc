// The terminal side of the POSIX host: raw modes, the key wait, the keyboard
// and serial lines, and what the console's locale and size are.
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction is POSIX
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/dos/letters.h"
#include "host/posix_host.h"
#include "host/posix_internal.h"

namespace kestrin::host {
namespace {

constexpr int kKeyPauseMs = 250;
// The bytes of one key (an escape sequence) arrive together, well within this.
constexpr int kKeyTailMs = 20;

struct Speed {
  long bits_per_second;
  speed_t code;
};

constexpr std::array kSpeeds{
    Speed{50, B50},         Speed{75, B75},         Speed{110, B110},     Speed{134, B134},
    Speed{150, B150},       Speed{200, B200},       Speed{300, B300},     Speed{600, B600},
    Speed{1200, B1200},     Speed{1800, B1800},     Speed{2400, B2400},   Speed{4800, B4800},
    Speed{9600, B9600},     Speed{19200, B19200},   Speed{38400, B38400}, Speed{57600, B57600},
    Speed{115200, B115200}, Speed{230400, B230400},
};

// Input byte by byte as it comes: no line editing, echo, signal keys, flow
// control or CR/NL translation. The line's framing stays as it is.
void make_input_raw(termios& settings) {
  settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
}

}  // namespace

void make_raw(termios& settings) {
  make_input_raw(settings);
  settings.c_oflag &= ~OPOST;
}

namespace {

// The terminals whose settings the program has changed: the settings to put
// back and the ones the program applied. A signal that ends the program puts
// every one back first, so that no ending leaves the sysop's terminal or a
// serial line without echo, line editing or signal keys; a stop puts them
// back too, and the continue takes what the terminal holds then as the
// settings to put back (the shell or the sysop may have changed them while
// the program was stopped) and applies the program's own again, as
// full-screen programs do. The program changes at most a channel's terminal
// and standard input at a time.
struct SavedTerminal {
  int fd;
  termios original;
  termios applied;
  // Put back for a stop: the continue reads the settings to put back anew.
  // A continue without that stop (a SIGSTOP, or a SIGCONT sent to a run that
  // was never stopped) finds the program's own settings there, or the
  // shell's, and keeps the ones it had.
  bool put_back_for_stop;
};
constexpr std::size_t kMostSavedTerminals = 4;
std::array<SavedTerminal, kMostSavedTerminals> saved_terminals{};
volatile std::sig_atomic_t saved_count = 0;

// Every signal whose default action ends the program, crash signals and
// real-time signals included, and the ones that stop and continue it.
constexpr std::array kFixedEndingSignals{
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};
constexpr std::array kStopSignals{SIGTSTP, SIGTTIN, SIGTTOU};

// The action each signal had before the program took it, by number.
std::array<struct sigaction, NSIG> previous_actions{};
std::array<bool, NSIG> handler_taken{};

// Sets a terminal's settings, again when a signal interrupted the call, as
// every other call of the host is made again. Async-signal-safe.
int set_settings(int fd, int when, const termios& settings) {
  const int saved_errno = errno;
  int result = 0;
  do {
    result = tcsetattr(fd, when, &settings);
  } while (result != 0 && errno == EINTR);
  if (result == 0) errno = saved_errno;
  return result;
}

// Whether the program may set this terminal's settings now: a terminal that
// is not its controlling terminal, or one whose foreground it is. A run in
// the background leaves the terminal to the job that has it.
bool ours_to_set(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  return foreground < 0 || foreground == getpgrp();
}

// Signal handlers call only async-signal-safe functions from here on.
void put_terminals_back(bool for_stop) {
  for (std::sig_atomic_t i = 0; i < saved_count; ++i) {
    SavedTerminal& saved = saved_terminals[static_cast<std::size_t>(i)];
    if (!ours_to_set(saved.fd)) continue;
    set_settings(saved.fd, TCSANOW, saved.original);
    if (for_stop) saved.put_back_for_stop = true;
  }
}

void take_terminals_again() {
  for (std::sig_atomic_t i = 0; i < saved_count; ++i) {
    SavedTerminal& saved = saved_terminals[static_cast<std::size_t>(i)];
    if (!ours_to_set(saved.fd)) continue;
    if (saved.put_back_for_stop) {
      termios now{};
      if (tcgetattr(saved.fd, &now) == 0) saved.original = now;
      saved.put_back_for_stop = false;
    }
    set_settings(saved.fd, TCSANOW, saved.applied);
  }
}

void on_ending_signal(int signal_number) {
  put_terminals_back(false);
  // SA_RESETHAND put the default action back: the signal, raised again, ends
  // the program as it would have, as soon as this handler returns (a crash
  // signal also when the faulting instruction runs again).
  (void)raise(signal_number);
}

void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  put_terminals_back(true);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  sigaction(signal_number, &stop, &ours);
  (void)raise(signal_number);
  // The signal is held while its handler runs: letting it through stops the
  // program here, until it is continued.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigset_t before;
  sigprocmask(SIG_UNBLOCK, &only, &before);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(signal_number, &ours, nullptr);
  // Continued, or never stopped (the kernel does not stop a process group
  // that no shell controls).
  take_terminals_again();
  errno = saved_errno;
}

void on_continue_signal(int /*signal_number*/) {
  const int saved_errno = errno;
  take_terminals_again();
  errno = saved_errno;
}

// Holds every signal back while the table changes, so that no handler sees
// it half written.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_{};
};

// A crash from a stack overflow runs its handler on a stack of its own.
constexpr std::size_t kCrashStackBytes = std::size_t{64} * 1024;
alignas(16) std::array<char, kCrashStackBytes> crash_stack{};

void take_signal(int signal_number, void (*handler)(int), int flags, bool always) {
  auto index = static_cast<std::size_t>(signal_number);
  if (index >= previous_actions.size() || handler_taken[index]) return;
  if (sigaction(signal_number, nullptr, &previous_actions[index]) != 0) return;
  // A signal that the program was started to ignore stays ignored.
  if (!always && previous_actions[index].sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  // No other handler runs while one puts the terminals back.
  sigfillset(&action.sa_mask);
  action.sa_flags = flags;
  handler_taken[index] = sigaction(signal_number, &action, nullptr) == 0;
}

void take_ending_signals() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t own{};
    own.ss_sp = crash_stack.data();
    own.ss_size = crash_stack.size();
    (void)sigaltstack(&own, nullptr);
  }
  for (int signal_number : kFixedEndingSignals) {
    take_signal(signal_number, on_ending_signal, SA_RESETHAND | SA_ONSTACK, false);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    take_signal(signal_number, on_ending_signal, SA_RESETHAND | SA_ONSTACK, false);
  }
  // A stop and a continue let what they interrupted go on.
  for (int signal_number : kStopSignals) {
    take_signal(signal_number, on_stop_signal, SA_RESTART, false);
  }
  take_signal(SIGCONT, on_continue_signal, SA_RESTART, true);
}

void give_back_ending_signals() {
  for (std::size_t i = 0; i < handler_taken.size(); ++i) {
    if (handler_taken[i]) sigaction(static_cast<int>(i), &previous_actions[i], nullptr);
    handler_taken[i] = false;
  }
}

// REQUIRES: every signal held.
void forget_saved_terminal(int fd) {
  for (std::sig_atomic_t i = 0; i < saved_count; ++i) {
    if (saved_terminals[static_cast<std::size_t>(i)].fd != fd) continue;
    saved_terminals[static_cast<std::size_t>(i)] =
        saved_terminals[static_cast<std::size_t>(saved_count - 1)];
    saved_count = saved_count - 1;
    if (saved_count == 0) give_back_ending_signals();
    return;
  }
}

bool names_utf8(std::string_view locale) {
  const std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view charset = locale.substr(dot + 1);
  charset = charset.substr(0, charset.find('@'));
  const auto same = [charset](std::string_view name) {
    if (charset.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (lower_letter(charset[i]) != name[i]) return false;
    }
    return true;
  };
  return same("utf-8") || same("utf8");
}

}  // namespace

bool apply_serial_options(termios& settings, const SerialOptions& options) {
  if (options.speed) {
    const Speed* speed = nullptr;
    for (const Speed& s : kSpeeds) {
      if (s.bits_per_second == *options.speed) speed = &s;
    }
    if (speed == nullptr || cfsetispeed(&settings, speed->code) != 0 ||
        cfsetospeed(&settings, speed->code) != 0) {
      return false;
    }
  }
  if (options.parity) {
    switch (*options.parity) {
      case 'N':
        settings.c_cflag &= ~PARENB;
        settings.c_iflag &= ~INPCK;
        break;
      case 'E':
        settings.c_cflag = (settings.c_cflag | PARENB) & ~PARODD;
        settings.c_iflag |= INPCK;
        break;
      case 'O':
        settings.c_cflag |= PARENB | PARODD;
        settings.c_iflag |= INPCK;
        break;
      default:
        return false;
    }
  }
  if (options.data_bits) {
    constexpr std::array<tcflag_t, 4> kSizes{CS5, CS6, CS7, CS8};
    if (!takes_data_bits(*options.data_bits)) return false;
    settings.c_cflag = (settings.c_cflag & ~CSIZE) | kSizes[*options.data_bits - kFewestDataBits];
  }
  if (options.stop_bits) {
    if (*options.stop_bits == 1) {
      settings.c_cflag &= ~CSTOPB;
    } else if (*options.stop_bits == 2) {
      settings.c_cflag |= CSTOPB;
    } else {
      return false;
    }
  }
  return true;
}

int change_terminal(int fd, const termios& original, const termios& changed, int when) {
  {
    const SignalsHeld held;
    SavedTerminal* saved = nullptr;
    for (std::sig_atomic_t i = 0; i < saved_count; ++i) {
      if (saved_terminals[static_cast<std::size_t>(i)].fd == fd) {
        saved = &saved_terminals[static_cast<std::size_t>(i)];
      }
    }
    if (saved == nullptr && static_cast<std::size_t>(saved_count) < saved_terminals.size()) {
      if (saved_count == 0) take_ending_signals();
      saved = &saved_terminals[static_cast<std::size_t>(saved_count)];
      *saved = {fd, original, changed, false};
      saved_count = saved_count + 1;
    }
    if (saved != nullptr) saved->applied = changed;
  }
  return set_settings(fd, when, changed);
}

void forget_terminal(int fd) {
  const SignalsHeld held;
  forget_saved_terminal(fd);
}

// Every signal is held from before the settings go back until the entry is
// gone: a stop or a continue in between would apply the program's settings
// again and leave them there. The change is immediate (TCSANOW), so the
// signals wait no longer than one call and act as soon as it is done.
void put_back_terminal(int fd) {
  const SignalsHeld held;
  for (std::sig_atomic_t i = 0; i < saved_count; ++i) {
    const SavedTerminal& saved = saved_terminals[static_cast<std::size_t>(i)];
    if (saved.fd != fd) continue;
    if (ours_to_set(fd)) set_settings(fd, TCSANOW, saved.original);
    forget_saved_terminal(fd);
    return;
  }
}

Status PosixHost::set_raw(Handle handle) {
  OpenFile* file = find_open_file(handle);
  if (file != nullptr && file->changed_terminal) return {};
  termios settings{};
  if (tcgetattr(handle, &settings) != 0) {
    // Not a terminal: the null device and its kind have no modes to change.
    return errno == ENOTTY ? Status{} : status::kGeneralFailure;
  }
  termios raw = settings;
  make_raw(raw);
  if (change_terminal(handle, settings, raw) != 0) {
    forget_terminal(handle);
    return status::kGeneralFailure;
  }
  if (file == nullptr) file = &remember(handle, S_IFCHR);
  file->changed_terminal = true;
  return {};
}

OpenResult PosixHost::open_device(Device device, const SerialOptions& options) {
  termios settings{};
  termios changed{};
  UniqueFd fd;
  const auto fail = [&fd](Status status) -> OpenResult {
    put_back_terminal(fd.get());
    return {kNoHandle, status};
  };
  if (device == Device::kKeyboard) {
    fd.reset(retry_on_eintr([] { return ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (fd.get() < 0 || tcgetattr(fd.get(), &settings) != 0)
      return {kNoHandle, status::kNoSuchUnit};
    changed = settings;
    make_input_raw(changed);
    if (change_terminal(fd.get(), settings, changed) != 0) return fail(status::kGeneralFailure);
  } else {
    const std::string path = serial_line_path(device, *this);
    // O_NONBLOCK: a line without carrier would hold the open forever.
    fd.reset(retry_on_eintr(
        [&path] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }));
    if (fd.get() < 0 || tcgetattr(fd.get(), &settings) != 0)
      return {kNoHandle, status::kNoSuchUnit};
    changed = settings;
    make_raw(changed);
    if (!apply_serial_options(changed, options)) return {kNoHandle, status::kOptionsRefused};
    if (change_terminal(fd.get(), settings, changed) != 0) return fail(status::kOptionsRefused);
    const int status_flags = fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      return fail(status::kGeneralFailure);
    }
  }
  remember(fd.get(), S_IFCHR).changed_terminal = true;
  return {fd.release(), {}};
}

// Echo goes off as the pause starts, so that keys typed during it, which are
// then discarded, do not show either.
void PosixHost::wait_for_key() {
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) {
    pause_for(kKeyPauseMs);
    return;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~(ECHO | ECHONL);
  change_terminal(STDIN_FILENO, saved, quiet);
  pause_for(kKeyPauseMs);

  termios key = saved;
  make_input_raw(key);
  // TCSAFLUSH also drops what was typed before and during the pause.
  if (change_terminal(STDIN_FILENO, saved, key, TCSAFLUSH) == 0) {
    char c = 0;
    retry_on_eintr([&c] { return ::read(STDIN_FILENO, &c, 1); });
    pause_for(kKeyTailMs);
    tcflush(STDIN_FILENO, TCIFLUSH);
  }
  // Forgotten last: until then, a signal still puts the terminal back.
  put_back_terminal(STDIN_FILENO);
}

int PosixHost::terminal_columns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool PosixHost::utf8_console() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const auto value = environment_value(variable);
    if (value && !value->empty()) return names_utf8(*value);
  }
  return false;
}

}  // namespace kestrin::host
