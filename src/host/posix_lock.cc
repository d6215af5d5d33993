// The log lock on POSIX: a record lock on the whole file. A run that finds it
// held waits for it up to a deadline on the monotonic clock, in one of two
// ways. In the kernel's queue of waiters (F_SETLKW) it gets the lock the
// moment the holder lets go; a timer's signal interrupts that wait at the
// deadline, the way `flock -w` bounds its own. Where no timer can be made, or
// where the file system's wait does not end for a signal, it tries again
// without waiting (F_SETLK) at short intervals instead.
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction is POSIX
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "host/posix_host.h"
#include "host/posix_internal.h"

namespace kestrin::host {
namespace {

// How often a wait that cannot sleep in the kernel tries again; also how
// often the timer repeats once the deadline has passed, so that a signal that
// came just before the kernel wait began cannot leave it unbounded.
constexpr int kTryAgainMs = 20;

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

bool held_elsewhere(int error) { return error == EACCES || error == EAGAIN; }

// One try that never waits: 0 once the lock is held, else the errno.
int try_lock(int fd, const struct flock& whole_file) {
  return retry_on_eintr([&] { return fcntl(fd, F_SETLK, &whole_file); }) == 0 ? 0 : errno;
}

// Tries at short intervals until the deadline. Every look at the clock comes
// after a try, so a run stopped past the deadline and continued tries once
// more before it gives up.
int try_until(int fd, const struct flock& whole_file, std::int64_t deadline_ns) {
  for (;;) {
    const int error = try_lock(fd, whole_file);
    if (!held_elsewhere(error)) return error;
    const std::int64_t left = deadline_ns - monotonic_ns();
    if (left <= 0) return error;
    pause_for(
        static_cast<int>(std::min<std::int64_t>((left + kNsPerMs - 1) / kNsPerMs, kTryAgainMs)));
  }
}

// The timer's signal: the alarm, as a timed wait has always used. An alarm
// of the caller's that comes during the wait is noted by the handler and
// raised again once the wait is over, so it acts as it would have, only
// after the wait; one ignored at start stays ignored.
int timer_signal() { return SIGALRM; }

// A timer's signal that the caller sent, not the timer, during the wait.
volatile sig_atomic_t callers_signal = 0;

void on_timer_signal(int /*signal*/, siginfo_t* info, void* /*context*/) {
  if (info->si_code != SI_TIMER) callers_signal = 1;
}

// While it lives, the timer's signal interrupts a blocking call: its handler
// is installed without SA_RESTART and the signal is let through even where
// the caller's mask held it. The action and the mask are put back as they
// were when it goes, and a timer's signal that the caller sent meanwhile is
// raised again for the caller's own action (or left pending where the mask
// holds it).
class TimerSignalWindow {
 public:
  TimerSignalWindow() {
    struct sigaction on_timer {};
    on_timer.sa_sigaction = on_timer_signal;
    on_timer.sa_flags = SA_SIGINFO;
    sigemptyset(&on_timer.sa_mask);
    callers_signal = 0;
    sigaction(timer_signal(), &on_timer, &saved_action_);
    sigset_t timer_only;
    sigemptyset(&timer_only);
    sigaddset(&timer_only, timer_signal());
    sigprocmask(SIG_UNBLOCK, &timer_only, &saved_mask_);
  }
  TimerSignalWindow(const TimerSignalWindow&) = delete;
  TimerSignalWindow& operator=(const TimerSignalWindow&) = delete;
  ~TimerSignalWindow() {
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    sigaction(timer_signal(), &saved_action_, nullptr);
    if (callers_signal != 0) (void)raise(timer_signal());
  }

 private:
  struct sigaction saved_action_ {};
  sigset_t saved_mask_{};
};

// A timer on the monotonic clock that sends the timer's signal to this
// thread at `deadline_ns`, then every kTryAgainMs; deleted with it, before
// the window closes, so that no signal of it is left for the caller.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(std::int64_t deadline_ns) {
    sigevent event{};
    event.sigev_signo = timer_signal();
#ifdef SIGEV_THREAD_ID
    event.sigev_notify = SIGEV_THREAD_ID;
    event._sigev_un._tid = gettid();  // NOLINT(cppcoreguidelines-pro-type-union-access)
#else
    event.sigev_notify = SIGEV_SIGNAL;
#endif
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    created_ = true;
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(deadline_ns / kNsPerSecond);
    at.it_value.tv_nsec = static_cast<long>(deadline_ns % kNsPerSecond);
    at.it_interval.tv_nsec = static_cast<long>(kTryAgainMs * kNsPerMs);
    runs_ = timer_settime(timer_, TIMER_ABSTIME, &at, nullptr) == 0;
  }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  ~DeadlineTimer() {
    if (created_) timer_delete(timer_);
  }

  [[nodiscard]] bool runs() const { return runs_; }

 private:
  timer_t timer_{};
  bool created_ = false;
  bool runs_ = false;
};

// Waits in the kernel's queue until the deadline. The deadline is looked at
// before every return to the wait, so neither a signal of the caller's nor a
// timer's signal that came before the wait began keeps it from ending.
// REQUIRES: a TimerSignalWindow lives.
int wait_in_kernel(int fd, const struct flock& whole_file, std::int64_t deadline_ns) {
  const DeadlineTimer timer(deadline_ns);
  if (!timer.runs()) return try_until(fd, whole_file, deadline_ns);
  for (;;) {
    // Past the deadline, also after a stop: one more try.
    if (monotonic_ns() >= deadline_ns) return try_lock(fd, whole_file);
    if (fcntl(fd, F_SETLKW, &whole_file) == 0) return 0;
    const int error = errno;
    // A wait that ended without the lock and without an error (a 9p client
    // answers a signal that way): go on without the kernel's wait.
    if (held_elsewhere(error)) return try_until(fd, whole_file, deadline_ns);
    if (error != EINTR) return error;
  }
}

}  // namespace

// Where the kernel's lock wait ends only for a fatal signal, the timer could
// never end it: those file systems are waited for by trying again.
// - SMB (the cifs client, for every protocol version): a blocking lock is a
//   request that the server keeps pending until it grants it, and the client
//   waits for the answer in a sleep that only SIGKILL ends. A 16 s holder
//   kept a run waiting 15.6 s there.
// - GFS2 and OCFS2: POSIX locks go to the cluster lock manager (dlm), whose
//   wait for the answer only SIGKILL ends.
// - FUSE: a signal makes the kernel ask the server to interrupt the request,
//   then wait, again only for SIGKILL, until the server answers, which a
//   server that keeps its own locks need not do.
// NFS (both the lockd and the NFSv4 client), 9p, Ceph, AFS and local file
// systems end the wait for any signal.
LockWait lock_wait_for(std::uint32_t file_system_magic) {
  constexpr std::uint32_t kCifs = 0xFF534D42;
  constexpr std::uint32_t kSmb2 = 0xFE534D42;
  constexpr std::uint32_t kGfs2 = 0x01161970;
  constexpr std::uint32_t kOcfs2 = 0x7461636F;
  constexpr std::uint32_t kFuse = 0x65735546;
  switch (file_system_magic) {
    case kCifs:
    case kSmb2:
    case kGfs2:
    case kOcfs2:
    case kFuse:
      return LockWait::kTryingAgain;
    default:
      return LockWait::kInKernel;
  }
}

LockWait lock_wait_of(int fd) {
  struct statfs file_system {};
  if (fstatfs(fd, &file_system) != 0) return LockWait::kInKernel;
  return lock_wait_for(static_cast<std::uint32_t>(file_system.f_type));
}

int lock_whole_file(int fd, int timeout_ms, LockWait (*wait_of)(int fd)) {
  struct flock whole_file {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  // The first try never waits: a log that nobody holds costs one call.
  const int error = try_lock(fd, whole_file);
  if (!held_elsewhere(error) || timeout_ms <= 0) return error;
  const std::int64_t deadline_ns = monotonic_ns() + timeout_ms * kNsPerMs;
  // Either way the caller's alarm waits for the end of the wait: the window
  // notes it, whether it ends the kernel's wait or a pause between tries.
  const TimerSignalWindow window;
  if (wait_of(fd) == LockWait::kTryingAgain) return try_until(fd, whole_file, deadline_ns);
  return wait_in_kernel(fd, whole_file, deadline_ns);
}

Status PosixHost::lock(Handle handle, int timeout_ms) {
  const int error = lock_whole_file(handle, timeout_ms);
  if (error == 0) return {};
  return dos_status(error, Step::kLock);
}

}  // namespace kestrin::host
