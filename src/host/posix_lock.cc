// The log lock on POSIX: a record lock on the whole file. A run that finds it
// held waits in the kernel's queue of waiters, so it gets the lock the moment
// the holder lets go; a one-shot timer bounds the wait, the way `flock -w`
// bounds its own.
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction is POSIX

#include <cerrno>
#include <ctime>

#include "host/posix_host.h"
#include "host/posix_internal.h"

namespace kestrin::host {
namespace {

constexpr int kTimerSignal = SIGALRM;

volatile sig_atomic_t timer_ran_out = 0;
// A SIGALRM from elsewhere (an alarm the caller left pending across exec)
// that came while the wait's handler stood in for the caller's action.
volatile sig_atomic_t other_alarm = 0;

void on_timer_signal(int /*signal*/, siginfo_t* info, void* /*context*/) {
  if (info->si_code == SI_TIMER) {
    timer_ran_out = 1;
  } else {
    other_alarm = 1;
  }
}

// While it lives, the timer's signal interrupts a blocking call: its handler
// is installed without SA_RESTART and the signal is let through even where
// the caller's mask blocked it. The action and the mask are put back as they
// were when it goes, and a SIGALRM of the caller's that came meanwhile is
// raised again for the caller's own action.
class TimerSignalWindow {
 public:
  TimerSignalWindow() {
    struct sigaction on_timer {};
    on_timer.sa_sigaction = on_timer_signal;
    on_timer.sa_flags = SA_SIGINFO;
    sigemptyset(&on_timer.sa_mask);
    timer_ran_out = 0;
    other_alarm = 0;
    sigaction(kTimerSignal, &on_timer, &saved_action_);
    sigset_t timer_only;
    sigemptyset(&timer_only);
    sigaddset(&timer_only, kTimerSignal);
    sigprocmask(SIG_UNBLOCK, &timer_only, &saved_mask_);
  }
  TimerSignalWindow(const TimerSignalWindow&) = delete;
  TimerSignalWindow& operator=(const TimerSignalWindow&) = delete;
  ~TimerSignalWindow() {
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    sigaction(kTimerSignal, &saved_action_, nullptr);
    if (other_alarm != 0) (void)raise(kTimerSignal);
  }

 private:
  struct sigaction saved_action_ {};
  sigset_t saved_mask_{};
};

// A one-shot timer on the monotonic clock that sends the timer signal once,
// `milliseconds` after it was made; deleted with it.
class OneShotTimer {
 public:
  explicit OneShotTimer(int milliseconds) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kTimerSignal;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      error_ = errno;
      return;
    }
    created_ = true;
    itimerspec once{};
    once.it_value.tv_sec = milliseconds / 1000;
    once.it_value.tv_nsec = (milliseconds % 1000) * 1'000'000L;
    if (timer_settime(timer_, 0, &once, nullptr) != 0) error_ = errno;
  }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  ~OneShotTimer() {
    if (created_) timer_delete(timer_);
  }

  // 0 when the timer runs, else the errno that stopped it.
  [[nodiscard]] int error() const { return error_; }

 private:
  timer_t timer_{};
  bool created_ = false;
  int error_ = 0;
};

// Waits for the lock until the timer runs out. Returns 0 once it is held,
// else the errno of the wait (EAGAIN when the time ran out).
int wait_for_lock(int fd, const struct flock& whole_file, int timeout_ms) {
  const TimerSignalWindow window;
  const OneShotTimer timer(timeout_ms);
  // A timer that cannot run would leave the wait unbounded: the lock then
  // counts as held for the whole time.
  if (timer.error() != 0) return EAGAIN;
  for (;;) {
    if (fcntl(fd, F_SETLKW, &whole_file) == 0) return 0;
    const int error = errno;
    if (error != EINTR) return error;
    // Any other signal that a handler took lets the wait go on.
    if (timer_ran_out != 0) return EAGAIN;
  }
}

}  // namespace

Status PosixHost::lock(Handle handle, int timeout_ms) {
  struct flock whole_file {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  // The first try never waits: a log that nobody holds costs one call.
  if (retry_on_eintr([&] { return fcntl(handle, F_SETLK, &whole_file); }) == 0) return {};
  int error = errno;
  if ((error == EACCES || error == EAGAIN) && timeout_ms > 0) {
    error = wait_for_lock(handle, whole_file, timeout_ms);
    if (error == 0) return {};
  }
  return dos_status(error, Step::kLock);
}

}  // namespace kestrin::host
