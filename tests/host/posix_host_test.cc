// The POSIX host's handles, lock, program services and terminals, on real
// files and pseudo-terminals.
#include "host/posix_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/posix_internal.h"

namespace kestrin::host {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An absolute host path as a DOS name spelled as the host spells it.
DosPath dos_name(std::string_view path) {
  std::string spelling = "C:" + std::string(path);
  for (char& c : spelling) {
    if (c == '/') c = '\\';
  }
  std::string canonical = spelling;
  for (char& c : canonical) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return {canonical, spelling};
}

// A file of its own under /tmp, removed at the end of the test.
class TempFile {
 public:
  TempFile() {
    char pattern[] = "/tmp/kXXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    path_ = pattern;
  }
  ~TempFile() { unlink(path_.c_str()); }
  DosPath name() const { return dos_name(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PosixHostFiles, HandlesReadWriteSeekAndTruncate) {
  TempFile file;
  PosixHost host(0, nullptr);
  const OpenResult opened = host.open(file.name(), Access::kReadWrite);
  ASSERT_TRUE(opened.status.ok());
  const Handle h = opened.handle;
  EXPECT_FALSE(host.device_info(h).character_device);
  EXPECT_EQ(host.write(h, "hello world", 11).count, 11u);
  EXPECT_EQ(host.seek(h, 0, Origin::kEnd).position, 11);
  EXPECT_EQ(host.seek(h, 6, Origin::kStart).position, 6);
  char buffer[16] = {};
  const TransferResult got = host.read(h, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, got.count), "world");
  EXPECT_EQ(host.read(h, buffer, sizeof buffer).count, 0u);
  EXPECT_TRUE(host.truncate(h, 5).ok());
  EXPECT_EQ(host.seek(h, 0, Origin::kEnd).position, 5);
  EXPECT_TRUE(host.flush(h).ok());
  EXPECT_TRUE(host.close(h).ok());

  // A handle that is not open: every call fails as an access failure.
  for (const Status& failed :
       {host.read(h, buffer, 1).status, host.write(h, "x", 1).status,
        host.seek(h, 0, Origin::kEnd).status, host.flush(h), host.close(h)}) {
    EXPECT_EQ(failed.error, dos::kAccessDenied);
    EXPECT_EQ(failed.extended, dos::kAccessDenied);
  }
}

TEST(PosixHostFiles, FlushOfWhatKeepsNothingOnADiskIsNoFailure) {
  // A pipe cannot be synchronized (EINVAL), as a file on some file systems.
  int ends[2] = {-1, -1};
  ASSERT_EQ(pipe(ends), 0);
  PosixHost host(0, nullptr);
  EXPECT_TRUE(host.flush(ends[1]).ok());
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(PosixHostFiles, FlushFailuresAsDosCodes) {
  constexpr Status kFull{dos::kDiskFull, dos::kDiskFull};
  constexpr Status kDenied{dos::kAccessDenied, dos::kAccessDenied};
  const struct {
    int error;
    Status status;
  } cases[] = {
      {EINVAL, {}}, {ENOSPC, kFull}, {EDQUOT, kFull}, {EFBIG, kFull}, {EIO, kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    const Status status = flush_failure(c.error);
    EXPECT_EQ(status.error, c.status.error);
    EXPECT_EQ(status.extended, c.status.extended);
  }
}

// On NFS the size that lseek() gives can be the client's stale copy: the
// answer of a second question past it wins, and the offset follows it.
TEST(PosixHostFiles, EndOfTheFileIsAskedAgainUntilTwoAnswersAgree) {
  TempFile file;
  const int fd = ::open(file.path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, std::string(106, 'x').data(), 106), 106);
  EXPECT_EQ(fresh_size(fd), 106);
  const struct {
    const char* what;
    std::vector<std::optional<std::int64_t>> answers;  // then nothing
    off_t end;
    std::size_t asked;
  } cases[] = {
      {"a line longer the second time", {106, 106}, 106, 2},
      {"the same at once", {53}, 53, 1},
      {"no answer", {std::nullopt}, 53, 1},
      {"never the same: four rounds", {106, 159, 212, 265, 318}, 265, 4},
      {"a size that cannot be sought", {-1}, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(lseek(fd, 53, SEEK_SET), 53);
    std::size_t asked = 0;
    const off_t end = fresh_end(fd, 53, [&](int asked_fd) {
      EXPECT_EQ(asked_fd, fd);
      const std::size_t at = asked++;
      return at < c.answers.size() ? c.answers[at] : std::nullopt;
    });
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(asked, c.asked);
    if (c.end >= 0) {
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.end);
    }
  }
  ::close(fd);
}

TEST(PosixHostFiles, HostErrorsAsDosCodes) {
  constexpr Status kNotFound{dos::kFileNotFound, dos::kFileNotFound};
  constexpr Status kNoPath{dos::kPathNotFound, dos::kPathNotFound};
  constexpr Status kDenied{dos::kAccessDenied, dos::kAccessDenied};
  constexpr Status kNoRoom{dos::kAccessDenied, dos::kNoDirectoryEntry};
  constexpr Status kGeneral{dos::kGeneralFailure, dos::kGeneralFailure};
  constexpr Status kNoLocks{dos::kInvalidFunction, dos::kInvalidFunction};
  const struct {
    int error;
    Step step;
    Status status;
  } cases[] = {
      {ENOENT, Step::kOpen, kNotFound},
      {ENOENT, Step::kDirectory, kNoPath},
      {ENOENT, Step::kCreate, kNoPath},
      {ENOTDIR, Step::kOpen, kNoPath},
      {ELOOP, Step::kOpen, kNoPath},
      {ELOOP, Step::kDirectory, kNoPath},
      {ENAMETOOLONG, Step::kOpen, kNoPath},
      {ENAMETOOLONG, Step::kCreate, kNoPath},
      {EACCES, Step::kOpen, kDenied},
      {EPERM, Step::kOpen, kDenied},
      {EPERM, Step::kCreate, kDenied},
      {EISDIR, Step::kOpen, kDenied},
      {EROFS, Step::kCreate, kDenied},
      {ETXTBSY, Step::kOpen, kDenied},
      {EMFILE,
       Step::kOpen,
       {dos::kTooManyOpenFiles, dos::kTooManyOpenFiles}},  // too many open files
      {ENFILE, Step::kCreate, {dos::kTooManyOpenFiles, dos::kTooManyOpenFiles}},
      {ENOSPC, Step::kCreate, kNoRoom},
      {EDQUOT, Step::kCreate, kNoRoom},
      {ENOSPC, Step::kOpen, kGeneral},
      {EIO, Step::kOpen, kGeneral},
      {EAGAIN, Step::kLock, {dos::kAccessDenied, dos::kLockViolation}},
      {EACCES, Step::kLock, {dos::kAccessDenied, dos::kLockViolation}},
      {EDEADLK, Step::kLock, {dos::kAccessDenied, dos::kLockViolation}},
      {ENOLCK, Step::kLock, kNoLocks},
      {EOPNOTSUPP, Step::kLock, kNoLocks},
      {ENOSYS, Step::kLock, kNoLocks},
      {EINVAL, Step::kLock, kNoLocks},
      {EIO, Step::kRead, kDenied},
      {EIO, Step::kWrite, kDenied},
      {EBADF, Step::kClose, kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("errno " + std::to_string(c.error) + ", step " +
                 std::to_string(static_cast<int>(c.step)));
    const Status status = dos_status(c.error, c.step);
    EXPECT_EQ(status.error, c.status.error);
    EXPECT_EQ(status.extended, c.status.extended);
  }
  // Whatever the host reports, a failure never comes back as success.
  for (int error = 1; error < 200; ++error) {
    for (int step = 0; step <= static_cast<int>(Step::kLock); ++step) {
      EXPECT_FALSE(dos_status(error, static_cast<Step>(step)).ok())
          << "errno " << error << ", step " << step;
    }
  }
}

// Another process that holds the whole file's lock from its start until it
// is told to let go (or 5 s have passed); it then unlocks and reports the
// steady-clock time at which it did.
class LockHolder {
 public:
  explicit LockHolder(const DosPath& name) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ != 0) return;
    PosixHost child(0, nullptr);
    const OpenResult opened = child.open(name, Access::kReadWrite);
    if (!opened.status.ok() || !child.lock(opened.handle, 0).ok()) _exit(1);
    char c = 'x';
    if (::write(ready_[1], &c, 1) != 1) _exit(2);
    // Never longer than a few seconds: a wait that its bound fails to end
    // shows as a failure, not as a test that hangs.
    pollfd told{release_[0], POLLIN, 0};
    if (poll(&told, 1, 5000) < 0) _exit(2);
    const Clock::rep released = Clock::now().time_since_epoch().count();
    child.close(opened.handle);
    if (::write(ready_[1], &released, sizeof released) != sizeof released) _exit(3);
    _exit(0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() {
    if (releaser_.joinable()) releaser_.join();
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) ::close(fd);
    if (pid_ > 0) exit_status(pid_);
  }

  // Whether the holder runs and holds the lock.
  bool holding() {
    char c = 0;
    return pid_ > 0 && ::read(ready_[0], &c, 1) == 1;
  }
  // Tells the holder to let go `after` from now, from a thread of its own:
  // the caller may be waiting by then.
  void release_after(milliseconds after) {
    releaser_ = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      const char c = 'x';
      (void)::write(release_[1], &c, 1);
    });
  }
  // When the holder let go, and whether it ended well.
  std::optional<Clock::time_point> released() {
    if (releaser_.joinable()) releaser_.join();
    Clock::rep at = 0;
    if (::read(ready_[0], &at, sizeof at) != sizeof at) return std::nullopt;
    if (exit_status(pid_) != 0) return std::nullopt;
    pid_ = -1;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::thread releaser_;
};

// The SIGALRM action and whether the signal mask blocks it.
struct AlarmState {
  void (*handler)(int) = nullptr;
  bool blocked = false;
  bool operator==(const AlarmState&) const = default;
};

AlarmState alarm_state() {
  struct sigaction action {};
  sigaction(SIGALRM, nullptr, &action);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  return {action.sa_handler, sigismember(&mask, SIGALRM) == 1};
}

TEST(PosixHostFiles, LockWaitIsBoundedAndEndsAtTheRelease) {
  TempFile file;
  LockHolder holder(file.name());
  ASSERT_TRUE(holder.holding());
  PosixHost host(0, nullptr);
  const OpenResult opened = host.open(file.name(), Access::kReadWrite);
  ASSERT_TRUE(opened.status.ok());

  // The caller ignores and blocks the timer's signal: the wait still ends on
  // time, and both are as they were afterwards.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigset_t mask_before;
  sigprocmask(SIG_BLOCK, &alarm_only, &mask_before);
  void (*const handler_before)(int) = signal(SIGALRM, SIG_IGN);
  const AlarmState callers = alarm_state();
  ASSERT_EQ(callers, (AlarmState{SIG_IGN, true}));

  Clock::time_point start = Clock::now();
  const Status refused = host.lock(opened.handle, 100);
  const Clock::duration waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, milliseconds(2000));
  EXPECT_EQ(refused.error, dos::kAccessDenied);
  EXPECT_EQ(refused.extended, dos::kLockViolation);
  EXPECT_EQ(alarm_state(), callers);

  // Let go while the wait is on: the lock is taken at the release, not later.
  holder.release_after(milliseconds(300));
  start = Clock::now();
  EXPECT_TRUE(host.lock(opened.handle, 5000).ok());
  const Clock::time_point taken = Clock::now();
  const std::optional<Clock::time_point> released = holder.released();
  ASSERT_TRUE(released.has_value());
  EXPECT_GE(taken - start, milliseconds(250));
  EXPECT_LT(taken - *released, milliseconds(50));
  EXPECT_EQ(alarm_state(), callers);

  signal(SIGALRM, handler_before);
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  host.close(opened.handle);
}

TEST(PosixHostFiles, LockWithoutWaitTimeTriesOnce) {
  TempFile file;
  LockHolder holder(file.name());
  ASSERT_TRUE(holder.holding());
  PosixHost host(0, nullptr);
  const OpenResult opened = host.open(file.name(), Access::kReadWrite);
  ASSERT_TRUE(opened.status.ok());
  const Status refused = host.lock(opened.handle, 0);
  EXPECT_EQ(refused.error, dos::kAccessDenied);
  EXPECT_EQ(refused.extended, dos::kLockViolation);
  holder.release_after(milliseconds(0));
  ASSERT_TRUE(holder.released().has_value());
  EXPECT_TRUE(host.lock(opened.handle, 0).ok());
  host.close(opened.handle);
}

TEST(PosixHostFiles, LockThatCannotBeTakenIsInvalidFunctionAtOnce) {
  TempFile file;
  PosixHost host(0, nullptr);
  // A write lock needs a handle open for writing: the lock call fails for
  // another reason than a holder, as on a file system without locks.
  const OpenResult opened = host.open(file.name(), Access::kRead);
  ASSERT_TRUE(opened.status.ok());
  const Clock::time_point start = Clock::now();
  const Status refused = host.lock(opened.handle, 5000);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_EQ(refused.error, dos::kInvalidFunction);
  EXPECT_EQ(refused.extended, dos::kInvalidFunction);
  host.close(opened.handle);
}

// The ways a run waits for a lock held elsewhere: in the kernel with the
// timer, and by trying again, as a run does that cannot make a timer (no
// signal may be queued for it) or whose file system's wait no signal ends.
enum class WaitKind { kWithTimer, kWithoutTimer, kTryingAgain };
constexpr WaitKind kEveryWaitKind[] = {WaitKind::kWithTimer, WaitKind::kWithoutTimer,
                                       WaitKind::kTryingAgain};

LockWait in_kernel(int /*fd*/) { return LockWait::kInKernel; }
LockWait trying_again(int /*fd*/) { return LockWait::kTryingAgain; }

// A child process without threads (so that a signal sent to it reaches the
// wait) that runs `before`, waits up to `timeout_ms` for the lock of `name`
// the way `kind` says, and then ends with what `after` returns.
class Waiter {
 public:
  Waiter(
      WaitKind kind, const DosPath& name, int timeout_ms,
      const std::function<void()>& before = [] {},
      const std::function<int()>& after = [] { return 0; }) {
    if (pipe(report_) != 0) return;
    pid_ = fork();
    if (pid_ != 0) {
      // Only the child writes: a child that ends without its report then
      // gives the parent's read an end of file, not a wait for ever.
      ::close(report_[1]);
      report_[1] = -1;
      return;
    }
    if (kind == WaitKind::kWithoutTimer) {
      const rlimit none{0, 0};
      if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) _exit(100);
    }
    before();
    PosixHost host(0, nullptr);
    const OpenResult opened = host.open(name, Access::kReadWrite);
    if (!opened.status.ok()) _exit(101);
    const Clock::time_point start = Clock::now();
    const bool locked =
        lock_whole_file(opened.handle, timeout_ms,
                        kind == WaitKind::kTryingAgain ? trying_again : in_kernel) == 0;
    const Report report{locked, (Clock::now() - start).count(),
                        Clock::now().time_since_epoch().count()};
    if (::write(report_[1], &report, sizeof report) != sizeof report) _exit(102);
    _exit(after());
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    for (int fd : report_) ::close(fd);
    if (pid_ > 0) exit_status(pid_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // What the wait came to, once the child has ended.
  struct Outcome {
    bool locked = false;
    Clock::duration waited{};
    Clock::time_point ended{};
    int exit = -1;  // as exit_status() gives it
  };
  Outcome outcome() {
    Outcome got;
    Report report{};
    if (::read(report_[0], &report, sizeof report) == sizeof report) {
      got = {report.locked, Clock::duration(report.waited),
             Clock::time_point(Clock::duration(report.ended))};
    }
    got.exit = exit_status(pid_);
    pid_ = -1;
    return got;
  }

 private:
  struct Report {
    bool locked;
    Clock::rep waited;
    Clock::rep ended;
  };
  int report_[2] = {-1, -1};
  pid_t pid_ = -1;
};

const char* kind_name(WaitKind kind) {
  switch (kind) {
    case WaitKind::kWithTimer:
      return "with a timer";
    case WaitKind::kWithoutTimer:
      return "without a timer";
    case WaitKind::kTryingAgain:
      return "trying again, as the file system asks";
  }
  return "?";
}

TEST(PosixHostFiles, LockWaitIsBoundedEitherWay) {
  for (const WaitKind kind : kEveryWaitKind) {
    SCOPED_TRACE(kind_name(kind));
    TempFile file;
    LockHolder holder(file.name());
    ASSERT_TRUE(holder.holding());
    // Held past the wait: refused once the time is up, not before, and soon
    // after.
    Waiter refused(kind, file.name(), 300);
    const Waiter::Outcome gave_up = refused.outcome();
    EXPECT_EQ(gave_up.exit, 0);
    EXPECT_FALSE(gave_up.locked);
    EXPECT_GE(gave_up.waited, milliseconds(300));
    EXPECT_LT(gave_up.waited, milliseconds(1000));

    // Let go during the wait: taken within one interval of the release.
    Waiter waiting(kind, file.name(), 5000);
    usleep(100'000);
    holder.release_after(milliseconds(0));
    const std::optional<Clock::time_point> released = holder.released();
    ASSERT_TRUE(released.has_value());
    const Waiter::Outcome taken = waiting.outcome();
    EXPECT_EQ(taken.exit, 0);
    EXPECT_TRUE(taken.locked);
    EXPECT_LT(taken.ended - *released, milliseconds(60));
  }
}

TEST(PosixHostFiles, LockWaitStoppedPastItsEndTriesOnceMore) {
  for (const WaitKind kind : kEveryWaitKind) {
    SCOPED_TRACE(kind_name(kind));
    TempFile file;
    LockHolder holder(file.name());
    ASSERT_TRUE(holder.holding());
    Waiter waiting(kind, file.name(), 200);
    usleep(50'000);
    kill(waiting.pid(), SIGSTOP);
    usleep(400'000);
    // Let go while the run is stopped, its time long up.
    holder.release_after(milliseconds(0));
    ASSERT_TRUE(holder.released().has_value());
    kill(waiting.pid(), SIGCONT);
    const Waiter::Outcome taken = waiting.outcome();
    EXPECT_EQ(taken.exit, 0);
    EXPECT_TRUE(taken.locked);
  }
}

// Sets every signal that a timer of the wait could use to its default
// action, which ends the process.
void default_timer_signals() {
  signal(SIGALRM, SIG_DFL);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signal(s, SIG_DFL);
}

TEST(PosixHostFiles, LockWaitLeavesNoTimerBehind) {
  TempFile file;
  LockHolder holder(file.name());
  ASSERT_TRUE(holder.holding());
  // Well past the wait's end, the timer has not gone off.
  Waiter waiting(WaitKind::kWithTimer, file.name(), 300, default_timer_signals, [] {
    usleep(600'000);
    return 0;
  });
  holder.release_after(milliseconds(100));
  ASSERT_TRUE(holder.released().has_value());
  const Waiter::Outcome taken = waiting.outcome();
  EXPECT_EQ(taken.exit, 0);
  EXPECT_TRUE(taken.locked);
}

volatile sig_atomic_t callers_signals = 0;
void count_callers_signal(int /*signal*/) { callers_signals = callers_signals + 1; }

// The signal `s` as the caller set it up before the wait: handled (without
// SA_RESTART, so that it interrupts the kernel's wait), ignored or blocked.
enum class Disposition { kHandled, kIgnored, kBlocked };

void set_up(int s, Disposition disposition) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = disposition == Disposition::kIgnored ? SIG_IGN : count_callers_signal;
  sigaction(s, &action, nullptr);
  if (disposition == Disposition::kBlocked) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, s);
    sigprocmask(SIG_BLOCK, &only, nullptr);
  }
}

// Whether the caller got `s` as it set it up: its handler ran once, or it
// is still pending where blocked.
bool got_as_set_up(int s, Disposition disposition) {
  switch (disposition) {
    case Disposition::kHandled:
      return callers_signals == 1;
    case Disposition::kIgnored:
      return callers_signals == 0;
    case Disposition::kBlocked: {
      sigset_t pending;
      sigpending(&pending);
      return callers_signals == 0 && sigismember(&pending, s) == 1;
    }
  }
  return false;
}

TEST(PosixHostFiles, CallersSignalDuringTheLockWaitIsKeptForIt) {
  const struct {
    Disposition disposition;
    const char* name;
  } dispositions[] = {{Disposition::kHandled, "handled"},
                      {Disposition::kIgnored, "ignored"},
                      {Disposition::kBlocked, "blocked"}};
  for (const WaitKind kind : {WaitKind::kWithTimer, WaitKind::kTryingAgain}) {
    for (const int s : {SIGALRM, SIGRTMIN, SIGUSR1}) {
      for (const auto& d : dispositions) {
        SCOPED_TRACE(std::string(kind_name(kind)) + ", " + strsignal(s) + ", " + d.name);
        TempFile file;
        LockHolder holder(file.name());
        ASSERT_TRUE(holder.holding());
        const Disposition disposition = d.disposition;
        Waiter waiting(
            kind, file.name(), 3000, [s, disposition] { set_up(s, disposition); },
            [s, disposition] { return got_as_set_up(s, disposition) ? 0 : 1; });
        usleep(100'000);
        kill(waiting.pid(), s);
        holder.release_after(milliseconds(200));
        const std::optional<Clock::time_point> released = holder.released();
        ASSERT_TRUE(released.has_value());
        // The wait went on to the release.
        const Waiter::Outcome taken = waiting.outcome();
        EXPECT_EQ(taken.exit, 0);
        EXPECT_TRUE(taken.locked);
        EXPECT_GE(taken.ended, *released);
      }
    }
  }
}

TEST(PosixHostFiles, CallersAlarmThatEndsTheRunActsAfterTheLockWait) {
  for (const WaitKind kind : kEveryWaitKind) {
    SCOPED_TRACE(kind_name(kind));
    TempFile file;
    LockHolder holder(file.name());
    ASSERT_TRUE(holder.holding());
    Waiter waiting(kind, file.name(), 3000, [] { signal(SIGALRM, SIG_DFL); });
    usleep(100'000);
    kill(waiting.pid(), SIGALRM);
    usleep(200'000);
    EXPECT_EQ(waitpid(waiting.pid(), nullptr, WNOHANG), 0) << "the alarm ended the wait";
    holder.release_after(milliseconds(0));
    ASSERT_TRUE(holder.released().has_value());
    // It ends the run as soon as the lock is got, before anything else.
    EXPECT_EQ(exit_status(waiting.pid()), 128 + SIGALRM);
  }
}

TEST(PosixHostFiles, LockWaitWhereTheFileSystemCannotBeToldIsTheKernels) {
  EXPECT_EQ(lock_wait_of(-1), LockWait::kInKernel);
}

TEST(PosixHostFiles, LockWaitKindFollowsTheFileSystem) {
  const struct {
    std::uint32_t magic;
    const char* name;
    LockWait wait;
  } cases[] = {
      {0xEF53, "ext2/3/4", LockWait::kInKernel},    {0x58465342, "xfs", LockWait::kInKernel},
      {0x9123683E, "btrfs", LockWait::kInKernel},   {0x01021994, "tmpfs", LockWait::kInKernel},
      {0x6969, "nfs", LockWait::kInKernel},         {0x01021997, "9p", LockWait::kInKernel},
      {0x00C36400, "ceph", LockWait::kInKernel},    {0x517B, "smbfs (old)", LockWait::kInKernel},
      {0xFF534D42, "cifs", LockWait::kTryingAgain}, {0xFE534D42, "smb2", LockWait::kTryingAgain},
      {0x01161970, "gfs2", LockWait::kTryingAgain}, {0x7461636F, "ocfs2", LockWait::kTryingAgain},
      {0x65735546, "fuse", LockWait::kTryingAgain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lock_wait_for(c.magic), c.wait) << c.name;
  }
  // A 32-bit f_type holds the magic number as a negative int.
  const auto as_int = static_cast<std::int32_t>(0xFF534D42U);
  EXPECT_EQ(lock_wait_for(static_cast<std::uint32_t>(as_int)), LockWait::kTryingAgain);
}

TEST(PosixHostProgram, CommandTailJoinsTheArgumentsAndKeeps126) {
  const std::string long_argument(200, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {{"kestrin"}, ""},
      {{"kestrin", "/N2", "/Mnodes.dat"}, "/N2 /Mnodes.dat"},
      {{"kestrin", "", "a  b"}, " a  b"},
      {{"kestrin", "/N2", long_argument}, "/N2 " + long_argument.substr(0, 122)},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    PosixHost host(static_cast<int>(c.args.size()), argv.data());
    EXPECT_EQ(host.raw_command_tail(), c.tail);
  }
}

TEST(PosixHostProgram, DriveVariableLookAlikesAreNamed) {
  const std::vector<std::string> look_alikes = {
      "KESTRIN_DRIVE_CX", "KESTRIN_DRIVE_c", "KESTRIN_DRIVE_1", "KESTRIN_DRIVE_",
      "KESTRIN_DRIVEC",   "kestrin_drive_d", "Kestrin_Drive_E", "KESTRIN_DRIVES",
  };
  const std::vector<std::string> others = {"KESTRIN_DRIVE_Q", "KESTRIN_COM1", "XKESTRIN_DRIVE_C"};
  for (const std::string& name : look_alikes) setenv(name.c_str(), "/tmp", 1);
  for (const std::string& name : others) setenv(name.c_str(), "", 1);
  PosixHost host(0, nullptr);
  std::vector<std::string> named = PosixInspector(host).drive_variable_look_alikes();
  for (const std::string& name : look_alikes) unsetenv(name.c_str());
  for (const std::string& name : others) unsetenv(name.c_str());
  std::sort(named.begin(), named.end());
  std::vector<std::string> expected = look_alikes;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(named, expected);
  PosixHost bare(0, nullptr);
  EXPECT_EQ(PosixInspector(bare).drive_variable_look_alikes(), std::vector<std::string>{});
}

TEST(PosixHostProgram, CurrentDirectoryIsTheWorkingDirectoryOnDriveC) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  char pattern[] = "/tmp/kXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string sub = std::string(pattern) + "/Sub Dir";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  PosixHost host(0, nullptr);
  EXPECT_EQ(host.current_drive(), 'C');

  ASSERT_EQ(chdir(sub.c_str()), 0);
  EXPECT_EQ(host.current_directory('C'), (DirectoryPath{"tmp", pattern + 5, "Sub Dir"}));
  EXPECT_FALSE(host.current_directory('A').has_value());
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(host.current_directory('C'), DirectoryPath{});

  ASSERT_EQ(chdir(previous), 0);
  rmdir(sub.c_str());
  rmdir(pattern);
}

TEST(PosixHostProgram, WorkingDirectoryBufferGrowsOnlySoFar) {
  const std::string deep = "/" + std::string(4500, 'd');
  const struct {
    const char* what;
    std::string path;  // what getcwd gives once the buffer holds it
    int error;         // its errno when it fails
    std::optional<std::string> found;
    std::size_t calls;
  } cases[] = {
      {"a short path", "/srv/bbs", 0, "/srv/bbs", 1},
      {"a path longer than the first buffer", deep, ERANGE, deep, 6},
      {"too long for any buffer", std::string(), ERANGE, std::nullopt, 9},
      {"no working directory", std::string(), ENOENT, std::nullopt, 1},
      {"outside the process's root", "(unreachable)/srv", 0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t calls = 0;
    std::size_t largest = 0;
    const std::optional<std::string> found =
        working_directory_from([&](char* buffer, std::size_t size) {
          ++calls;
          largest = std::max(largest, size);
          if (c.path.empty() || c.path.size() + 1 > size) {
            errno = c.path.empty() ? c.error : ERANGE;
            return static_cast<char*>(nullptr);
          }
          std::memcpy(buffer, c.path.c_str(), c.path.size() + 1);
          return buffer;
        });
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(calls, c.calls);
    EXPECT_LE(largest, kLongestWorkingDirectory);
  }
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Puts environment variables that a test sets back as they were.
class SavedVariables {
 public:
  SavedVariables(std::initializer_list<const char*> names) {
    for (const char* name : names) saved_.emplace_back(name, variable(name));
  }
  ~SavedVariables() {
    for (const auto& [name, value] : saved_) set_variable(name, value);
    tzset();
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(PosixHostConsole, Utf8ConsoleFollowsTheFirstLocaleVariableSet) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  };
  const Case cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", true},
      {"", "", "de_DE.utf8", true},
      {nullptr, "C.Utf-8@euro", nullptr, true},
      {"C", nullptr, "en_US.UTF-8", false},
      {"", "POSIX", "en_US.UTF-8", false},
      {nullptr, nullptr, "en_US.ISO-8859-1", false},
      {nullptr, nullptr, "UTF-8", false},
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "zh_TW.BIG5", false},
      {nullptr, nullptr, "ja_JP.eucJP", false},
      {nullptr, nullptr, "C.Xtf8", false},
      {nullptr, nullptr, "C.utf-9", false},
      {nullptr, nullptr, "C.UTF8", true},
      {nullptr, nullptr, "C.utf8x", false},
      {nullptr, nullptr, "en_US.UTF-8x@euro", false},
  };
  const SavedVariables saved{"LC_ALL", "LC_CTYPE", "LANG"};
  const auto text = [](const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  PosixHost host(0, nullptr);
  for (const Case& c : cases) {
    set_variable("LC_ALL", text(c.lc_all));
    set_variable("LC_CTYPE", text(c.lc_ctype));
    set_variable("LANG", text(c.lang));
    EXPECT_EQ(host.utf8_console(), c.utf8)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

TEST(PosixHostProgram, LocalTimeIsTheHostClockInItsTimeZone) {
  const SavedVariables saved{"TZ"};
  setenv("TZ", "UTC+3", 1);  // three hours behind UTC
  tzset();
  PosixHost host(0, nullptr);
  LocalTime now{};
  // The host reads CLOCK_REALTIME; time() may read a coarser clock that lags
  // it by a tick, which across a second's turn would name the second before.
  timespec before{};
  timespec after{.tv_sec = 1, .tv_nsec = 0};
  while (before.tv_sec != after.tv_sec) {
    clock_gettime(CLOCK_REALTIME, &before);
    now = host.local_time();
    clock_gettime(CLOCK_REALTIME, &after);
  }
  const std::time_t shifted = before.tv_sec - 3 * 3600;
  std::tm expected{};
  gmtime_r(&shifted, &expected);
  EXPECT_EQ(now.year, expected.tm_year + 1900);
  EXPECT_EQ(now.month, expected.tm_mon + 1);
  EXPECT_EQ(now.day, expected.tm_mday);
  EXPECT_EQ(now.hour, expected.tm_hour);
  EXPECT_EQ(now.minute, expected.tm_min);
  EXPECT_EQ(now.second, expected.tm_sec);
  // The fraction of the second, which the time text rounds, to the microsecond.
  EXPECT_GE(now.microsecond, before.tv_nsec / 1000);
  EXPECT_LE(now.microsecond, after.tv_nsec / 1000);
}

// What a terminal test says where it cannot make its pseudo-terminal: a root
// without devpts on /dev/pts (a plain chroot) has none to give.
constexpr const char* kNoTerminal = "no pseudo-terminal can be made here (is devpts on /dev/pts?)";

// A pseudo-terminal: the test holds the master side and one slave handle of
// its own, through which it sees the terminal's settings.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      slave_name_ = ptsname(master_);
      slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
    }
  }
  ~Terminal() {
    ::close(slave_);
    ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  const std::string& slave_name() const { return slave_name_; }
  termios settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  bool set(const termios& t) const { return tcsetattr(slave_, TCSANOW, &t) == 0; }
  void type(std::string_view keys) const { (void)!::write(master_, keys.data(), keys.size()); }

  // Runs `body` in a child process that has this terminal as its controlling
  // terminal, standard input and standard output; returns the child's pid.
  pid_t run(const std::function<int()>& body) const {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setsid();
    const int fd = ::open(slave_name_.c_str(), O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(100);
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    _exit(body());
  }

  // Waits up to a second for `done` to hold on the terminal's settings.
  bool settle(const std::function<bool(const termios&)>& done) const {
    for (int i = 0; i < 100; ++i) {
      if (done(settings())) return true;
      usleep(10'000);
    }
    return false;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
};

bool echoes(const termios& t) {
  return (t.c_lflag & (ECHO | ICANON | ISIG)) == (ECHO | ICANON | ISIG);
}

// The key wait has begun reading: the pause before it turns echo off only.
bool reads_keys(const termios& t) { return (t.c_lflag & ICANON) == 0; }

TEST(PosixHostTerminal, KeyWaitTakesOneKeyTypedAfterThePrompt) {
  // A terminal left at `stty min 0` (a read returns at once, with nothing)
  // or with a read timer set still waits for the key.
  for (const auto& [least, tenths] : {std::pair<cc_t, cc_t>{1, 0}, {0, 0}, {0, 1}}) {
    SCOPED_TRACE("min " + std::to_string(least) + " time " + std::to_string(tenths));
    Terminal terminal;
    if (!terminal.ok()) GTEST_SKIP() << kNoTerminal;
    ASSERT_TRUE(echoes(terminal.settings()));
    termios before = terminal.settings();
    before.c_cc[VMIN] = least;
    before.c_cc[VTIME] = tenths;
    ASSERT_TRUE(terminal.set(before));
    const pid_t child = terminal.run([] {
      PosixHost host(0, nullptr);
      host.wait_for_key();
      // The rest of what the key sent is gone, and the terminal is as it was.
      termios after{};
      tcgetattr(STDIN_FILENO, &after);
      if (!echoes(after)) return 1;
      fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
      char c = 0;
      return ::read(STDIN_FILENO, &c, 1) == -1 && errno == EAGAIN ? 0 : 2;
    });
    terminal.type("q");  // typed before the prompt: not the key
    ASSERT_TRUE(terminal.settle(reads_keys));
    usleep(300'000);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the wait ended before the key";
    terminal.type("\x03xy");  // Ctrl-C is a key like any other
    EXPECT_EQ(exit_status(child), 0);
    const termios after = terminal.settings();
    EXPECT_EQ(after.c_cc[VMIN], least);
    EXPECT_EQ(after.c_cc[VTIME], tenths);
  }
}

TEST(PosixHostTerminal, SignalDuringTheKeyWaitPutsTheTerminalBack) {
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Terminal terminal;
    if (!terminal.ok()) GTEST_SKIP() << kNoTerminal;
    const pid_t child = terminal.run([] {
      PosixHost host(0, nullptr);
      host.wait_for_key();
      return 3;
    });
    ASSERT_TRUE(terminal.settle(reads_keys));
    kill(child, signal_number);
    EXPECT_EQ(exit_status(child), 128 + signal_number);
    EXPECT_TRUE(echoes(terminal.settings()));
  }

  // A run started with hang-ups ignored (nohup) keeps ignoring them.
  Terminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << kNoTerminal;
  const pid_t child = terminal.run([] {
    signal(SIGHUP, SIG_IGN);
    PosixHost host(0, nullptr);
    host.wait_for_key();
    return 0;
  });
  ASSERT_TRUE(terminal.settle(reads_keys));
  kill(child, SIGHUP);
  usleep(50'000);
  terminal.type("k");
  EXPECT_EQ(exit_status(child), 0);
}

// Recurses until the stack runs out, each call with a frame of its own.
volatile int deepest = std::numeric_limits<int>::max();
int overflow_stack(int depth) {
  std::array<volatile char, 4096> frame{};
  frame[0] = static_cast<char>(depth);
  if (depth == deepest) return 0;
  return overflow_stack(depth + 1) + frame[0];
}

TEST(PosixHostTerminal, StackOverflowPutsTheTerminalBack) {
  // The crash signal's handler cannot run on the stack that has run out.
  Terminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << kNoTerminal;
  const pid_t child = terminal.run([] {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    PosixHost host(0, nullptr);
    if (!host.set_raw(STDIN_FILENO).ok()) return 1;
    const rlimit small_stack{std::size_t{1} << 20, std::size_t{1} << 20};
    setrlimit(RLIMIT_STACK, &small_stack);
    return overflow_stack(0);
  });
  EXPECT_EQ(exit_status(child), 128 + SIGSEGV);
  EXPECT_TRUE(echoes(terminal.settings()));
}

TEST(PosixHostTerminal, KeyboardIsTheControllingTerminalRaw) {
  Terminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << kNoTerminal;
  const pid_t child = terminal.run([] {
    PosixHost host(0, nullptr);
    const OpenResult keyboard = host.open_device(Device::kKeyboard, {});
    if (!keyboard.status.ok()) return 1;
    termios during{};
    tcgetattr(STDIN_FILENO, &during);
    if ((during.c_lflag & (ECHO | ICANON)) != 0 || (during.c_oflag & OPOST) == 0) return 2;
    if (!host.device_info(keyboard.handle).console_input) return 3;
    host.close(keyboard.handle);
    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    return echoes(after) ? 0 : 4;
  });
  EXPECT_EQ(exit_status(child), 0);

  // Without a controlling terminal there is no keyboard.
  const pid_t detached = fork();
  ASSERT_GE(detached, 0);
  if (detached == 0) {
    setsid();
    PosixHost host(0, nullptr);
    _exit(static_cast<int>(host.open_device(Device::kKeyboard, {}).status.error));
  }
  EXPECT_EQ(exit_status(detached), static_cast<int>(dos::kNoSuchUnit));
}

TEST(PosixHostTerminal, SerialLineTakesItsOptionsUntilClosed) {
  Terminal line;
  if (!line.ok()) GTEST_SKIP() << kNoTerminal;
  const termios before = line.settings();
  PosixHost host(0, nullptr);
  const SavedVariables saved{"KESTRIN_COM1"};
  setenv("KESTRIN_COM1", line.slave_name().c_str(), 1);
  const OpenResult opened = host.open_device(Device::kCom1, {9600, 'E', 7, 2});
  ASSERT_TRUE(opened.status.ok());
  const termios during = line.settings();
  EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B9600));
  EXPECT_NE(during.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(during.c_oflag & OPOST, 0u);
  EXPECT_TRUE(host.device_info(opened.handle).character_device);
  EXPECT_TRUE(host.close(opened.handle).ok());
  const termios after = line.settings();
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_TRUE(echoes(after));

  for (const SerialOptions& refused :
       {SerialOptions{12345, {}, {}, {}}, SerialOptions{{}, 'M', {}, {}},
        SerialOptions{{}, {}, 9, {}}, SerialOptions{{}, {}, {}, 3}}) {
    const OpenResult failed = host.open_device(Device::kCom1, refused);
    EXPECT_EQ(failed.status.error, dos::kInvalidData);
    EXPECT_EQ(failed.handle, kNoHandle);
  }
  for (const char* missing : {"/nonexistent/ttyS9", "/dev/null"}) {
    setenv("KESTRIN_COM1", missing, 1);
    EXPECT_EQ(host.open_device(Device::kCom1, {}).status.error, dos::kNoSuchUnit) << missing;
  }
}

// A line set up unlike any of the options below, so that each field shows
// whether it was applied or kept: 1200 bits/s, odd parity, 6 data bits, 2
// stop bits, CR to NL translation on input, no modem control; the parity of
// what comes in checked or not as `checked` says.
termios odd_line(termios t, bool checked) {
  cfsetispeed(&t, B1200);
  cfsetospeed(&t, B1200);
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS6 | PARENB | PARODD | CSTOPB | CREAD | CLOCAL;
  t.c_iflag = (t.c_iflag | ICRNL) & ~INPCK;
  if (checked) t.c_iflag |= INPCK;
  return t;
}

constexpr tcflag_t kParity = PARENB | PARODD;

struct LineCase {
  SerialOptions options;
  speed_t speed;
  tcflag_t parity;                     // PARENB and PARODD
  std::optional<bool> parity_checked;  // nothing: as the line had it
  tcflag_t size;
  bool two_stop_bits;
};

const LineCase kLineCases[] = {
    {{9600, 'E', 7, 2}, B9600, PARENB, true, CS7, true},
    {{300, 'O', 5, 1}, B300, kParity, true, CS5, false},
    {{115200, 'N', 8, 1}, B115200, 0, false, CS8, false},
    {{50, 'N', 6, 2}, B50, 0, false, CS6, true},
    {{2400, 'E', 8, 1}, B2400, PARENB, true, CS8, false},
    {{19200, {}, {}, {}}, B19200, kParity, {}, CS6, true},
    {{230400, {}, 7, {}}, B230400, kParity, {}, CS7, true},
    {{{}, 'E', {}, {}}, B1200, PARENB, true, CS6, true},
    {{{}, {}, {}, 1}, B1200, kParity, {}, CS6, false},
    {{}, B1200, kParity, {}, CS6, true},
};

std::string options_text(const SerialOptions& o) {
  return std::to_string(o.speed.value_or(0)) + "," + std::string(1, o.parity.value_or('-')) + "," +
         std::to_string(o.data_bits.value_or(0)) + "," + std::to_string(o.stop_bits.value_or(0));
}

TEST(PosixHostTerminal, SerialOptionsAsLineSettings) {
  for (const bool checked : {false, true}) {
    for (const LineCase& c : kLineCases) {
      SCOPED_TRACE(options_text(c.options) + (checked ? ", parity checked before" : ""));
      termios t = odd_line(termios{}, checked);
      ASSERT_TRUE(apply_serial_options(t, c.options));
      EXPECT_EQ(cfgetispeed(&t), c.speed);
      EXPECT_EQ(cfgetospeed(&t), c.speed);
      EXPECT_EQ(t.c_cflag & PARENB, c.parity & PARENB);
      if ((c.parity & PARENB) != 0) {
        EXPECT_EQ(t.c_cflag & PARODD, c.parity & PARODD);
      }
      EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity_checked.value_or(checked));
      EXPECT_EQ(t.c_cflag & CSIZE, c.size);
      EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits);
      EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
      EXPECT_NE(t.c_iflag & ICRNL, 0u) << "only the four fields change";
    }
  }
  for (const SerialOptions& refused :
       {SerialOptions{12345, {}, {}, {}}, SerialOptions{0, {}, {}, {}},
        SerialOptions{-9600, {}, {}, {}}, SerialOptions{{}, 'M', {}, {}},
        SerialOptions{{}, {}, 4, {}}, SerialOptions{{}, {}, 9, {}}, SerialOptions{{}, {}, {}, 0},
        SerialOptions{{}, {}, {}, 3}}) {
    termios t = odd_line(termios{}, false);
    EXPECT_FALSE(apply_serial_options(t, refused)) << options_text(refused);
  }
  // O on a line of even parity: odd parity is set, not only kept.
  termios even = odd_line(termios{}, false);
  even.c_cflag &= ~PARODD;
  ASSERT_TRUE(apply_serial_options(even, SerialOptions{300, 'O', 5, 1}));
  EXPECT_EQ(even.c_cflag & kParity, kParity);
  EXPECT_NE(even.c_iflag & INPCK, 0u);
}

// A pseudo-terminal keeps the speed, the stop bits, the odd-parity choice and
// every input, output and local mode as set; it always reports 8 data bits
// and no parity bit.
// A pseudo-terminal always reports its receiver on and its size CS8, so the
// line's own framing is checked on plain settings here.
TEST(PosixHostTerminal, RawLineKeepsItsFramingReceiverAndModemControl) {
  termios t = odd_line(termios{}, true);
  t.c_iflag |= IXON;
  t.c_oflag |= OPOST;
  t.c_lflag |= ECHO | ICANON | ISIG;
  const termios before = t;
  make_raw(t);
  EXPECT_EQ(t.c_cflag, before.c_cflag);
  EXPECT_EQ(cfgetispeed(&t), B1200);
  EXPECT_EQ(cfgetospeed(&t), B1200);
  EXPECT_NE(t.c_iflag & INPCK, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
}

TEST(PosixHostTerminal, SerialLineHoldsTheOptionsRawAndBlocking) {
  const SavedVariables saved{"KESTRIN_COM2"};
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(options_text(c.options));
    Terminal line;
    if (!line.ok()) GTEST_SKIP() << kNoTerminal;
    ASSERT_TRUE(line.set(odd_line(line.settings(), false)));
    setenv("KESTRIN_COM2", line.slave_name().c_str(), 1);
    PosixHost host(0, nullptr);
    const OpenResult opened = host.open_device(Device::kCom2, c.options);
    ASSERT_TRUE(opened.status.ok());
    const termios during = line.settings();
    EXPECT_EQ(cfgetispeed(&during), c.speed);
    EXPECT_EQ(cfgetospeed(&during), c.speed);
    if ((c.parity & PARENB) != 0) {
      EXPECT_EQ(during.c_cflag & PARODD, c.parity & PARODD);
    }
    EXPECT_EQ((during.c_iflag & INPCK) != 0, c.parity_checked.value_or(false));
    EXPECT_EQ((during.c_cflag & CSTOPB) != 0, c.two_stop_bits);
    EXPECT_EQ(during.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
    // Raw both ways: no CR to NL on input, no line editing, output as it is.
    EXPECT_EQ(during.c_iflag & (ICRNL | INLCR | IGNCR | IXON), 0u);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    EXPECT_EQ(fcntl(opened.handle, F_GETFL) & O_NONBLOCK, 0) << "blocking once open";
    EXPECT_TRUE(host.close(opened.handle).ok());
    const termios after = line.settings();
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200));
    EXPECT_EQ(after.c_cflag & (PARODD | CSTOPB | CLOCAL), PARODD | CSTOPB | CLOCAL);
    EXPECT_EQ(after.c_iflag & (ICRNL | INPCK), ICRNL);
  }
}

TEST(PosixHostTerminal, TerminalOpenedByNameIsRawUntilClosed) {
  Terminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << kNoTerminal;
  PosixHost host(0, nullptr);
  const OpenResult opened = host.open(dos_name(terminal.slave_name()), Access::kReadWrite);
  ASSERT_TRUE(opened.status.ok());
  EXPECT_TRUE(host.device_info(opened.handle).character_device);
  ASSERT_TRUE(host.set_raw(opened.handle).ok());
  EXPECT_EQ(terminal.settings().c_lflag & (ECHO | ICANON), 0u);
  host.close(opened.handle);
  EXPECT_TRUE(echoes(terminal.settings()));
}

}  // namespace
}  // namespace kestrin::host
