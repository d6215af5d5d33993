// The floor: what one default kestrin run costs when nothing but the job is
// done. It makes the system calls that kestrin makes on that run, in the same
// order and with the same arguments, and leaves out everything else: no C++
// run-time, no allocation, no name rules beyond the one name it knows.
//
// The default run: message file `messages` in the working directory, node 1,
// log `mylog.txt` (created when missing), standard output not a terminal.
// Anything else, and any failure, ends it with status 1: it measures, it does
// not report.
//
// The log is synchronized (fdatasync) after its line and before its close, as
// kestrin does; built with -DFLOOR_WITHOUT_FLUSH it is not, which shows what
// the flush itself costs.
//
// Build: cc -O2 -static -o floor floor.c
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum {
  kRecordLength = 128,
  kUserNameLength = 31,
  kNode = 1,
  kDiskBuffer = 512,
  kAppendWindow = 128,
  kLogLineLength = 53,
  kLockTimeoutSeconds = 10,
};

static const int kOpenFlags = O_CLOEXEC | O_NOCTTY;
// An open of an existing file never waits, as on a FIFO it would.
static const int kNoWait = O_NONBLOCK;

static void say(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDOUT_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= (size_t)n;
  }
}

static void say_text(const char* text) { say(text, strlen(text)); }

// The current directory is asked for once per name, as the canonical name of
// each file is built from it.
static int ask_current_directory(void) {
  char path[256];
  return getcwd(path, sizeof path) != NULL && path[0] == '/';
}

// Local time of the host clock; `round_up` tells whether the fraction of the
// second is half or more. localtime_r() reads the time zone file on its first
// call only.
static struct tm local_now(int* round_up) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  memset(&local, 0, sizeof local);
  localtime_r(&now.tv_sec, &local);
  *round_up = now.tv_nsec >= 500000000L;
  return local;
}

static char* put_digits(char* out, int value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = (char)('0' + value % 10);
    value /= 10;
  }
  return out + digits;
}

// "hh:mm:ss", 8 characters; 23:59:59.5 reads 24:00:00.
static void time_text(char* out) {
  int round_up = 0;
  const struct tm t = local_now(&round_up);
  int hour = t.tm_hour, minute = t.tm_min, second = t.tm_sec;
  if (round_up && ++second == 60) {
    second = 0;
    if (++minute == 60) {
      minute = 0;
      ++hour;
    }
  }
  out = put_digits(out, hour, 2);
  *out++ = ':';
  out = put_digits(out, minute, 2);
  *out++ = ':';
  put_digits(out, second, 2);
}

// "mm-dd-yyyy", 10 characters.
static void date_text(char* out) {
  int round_up = 0;
  const struct tm t = local_now(&round_up);
  out = put_digits(out, t.tm_mon + 1, 2);
  *out++ = '-';
  out = put_digits(out, t.tm_mday, 2);
  *out++ = '-';
  put_digits(out, ((t.tm_year + 1900) % 10000 + 10000) % 10000, 4);
}

// Whether `name` is a regular file or a character device, looked at before it
// is opened: opening a FIFO would release whoever waits at its other end.
static int is_file(const char* name) {
  struct stat info;
  if (fstatat(AT_FDCWD, name, &info, 0) != 0) return 0;
  if (S_ISREG(info.st_mode) || S_ISCHR(info.st_mode)) return 1;
  errno = EISDIR;
  return 0;
}

static int read_user_name(char* name) {
  if (!ask_current_directory()) return 0;
  if (!is_file("messages")) return 0;
  const int fd = open("messages", O_RDONLY | kOpenFlags | kNoWait);
  if (fd < 0) return 0;
  struct stat info;
  char buffer[kDiskBuffer];
  const int ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                 read(fd, buffer, sizeof buffer) >= (kNode + 1) * kRecordLength &&
                 memchr(buffer, 0x1A, (kNode + 1) * kRecordLength) == NULL;
  if (ok) memcpy(name, buffer + kNode * kRecordLength, kUserNameLength);
  return close(fd) == 0 && ok;
}

static volatile sig_atomic_t timer_ran_out = 0;

static void on_timer_signal(int signal_number, siginfo_t* info, void* context) {
  (void)signal_number;
  (void)context;
  if (info->si_code == SI_TIMER) timer_ran_out = 1;
}

// The wait for a lock that another holds: in the kernel's queue, bounded by a
// one-shot 10 s timer whose signal only interrupts the wait; the action and
// the mask of that signal are put back afterwards.
static int wait_for_lock(int fd, struct flock* whole_file) {
  struct sigaction on_timer, saved_action;
  memset(&on_timer, 0, sizeof on_timer);
  on_timer.sa_sigaction = on_timer_signal;
  on_timer.sa_flags = SA_SIGINFO;
  sigemptyset(&on_timer.sa_mask);
  timer_ran_out = 0;
  sigaction(SIGALRM, &on_timer, &saved_action);
  sigset_t timer_only, saved_mask;
  sigemptyset(&timer_only);
  sigaddset(&timer_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &timer_only, &saved_mask);
  int locked = 0;
  struct sigevent event;
  memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
    struct itimerspec once;
    memset(&once, 0, sizeof once);
    once.it_value.tv_sec = kLockTimeoutSeconds;
    if (timer_settime(timer, 0, &once, NULL) == 0) {
      for (;;) {
        if (fcntl(fd, F_SETLKW, whole_file) == 0) {
          locked = 1;
          break;
        }
        if (errno != EINTR || timer_ran_out) break;
      }
    }
    timer_delete(timer);
  }
  sigprocmask(SIG_SETMASK, &saved_mask, NULL);
  sigaction(SIGALRM, &saved_action, NULL);
  return locked;
}

// The whole file's lock: one try that never waits, then the wait where
// another holds it. A file system that cannot lock gets the line unlocked.
static int lock_log(int fd) {
  struct flock whole_file;
  memset(&whole_file, 0, sizeof whole_file);
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &whole_file) == 0) return 1;
  if (errno != EACCES && errno != EAGAIN) return 1;
  return wait_for_lock(fd, &whole_file);
}

static int open_log(void) {
  if (!ask_current_directory()) return -1;
  int fd = is_file("mylog.txt") ? open("mylog.txt", O_RDWR | kOpenFlags | kNoWait) : -1;
  if (fd < 0 && errno == ENOENT) {
    const int created = open("mylog.txt", O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0666);
    if (created >= 0) close(created);
    fd = is_file("mylog.txt") ? open("mylog.txt", O_RDWR | kOpenFlags | kNoWait) : -1;
  }
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  if (!lock_log(fd)) return -1;
  return fd;
}

// The append point: the first 0x1A among the last 128 characters, else the end.
// The size is asked of the file system once more (statx, AT_STATX_FORCE_SYNC),
// as kestrin does: on NFS the size that lseek gives can be a moment old.
static int seek_append_point(int fd) {
  off_t size = lseek(fd, 0, SEEK_END);
  struct statx now;
  if (size >= 0 && statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &now) == 0 &&
      (off_t)now.stx_size != size) {
    size = lseek(fd, (off_t)now.stx_size, SEEK_SET);
  }
  if (size <= 0) return size == 0;
  const off_t start = size > kAppendWindow ? size - kAppendWindow : 0;
  if (lseek(fd, start, SEEK_SET) != start) return 0;
  char window[kDiskBuffer];
  size_t have = 0;
  while (have < (size_t)(size - start)) {
    const ssize_t n = read(fd, window + have, sizeof window - have);
    if (n < 0) return 0;
    if (n == 0) break;
    have += (size_t)n;
  }
  const char* mark = memchr(window, 0x1A, have);
  const off_t point = mark != NULL ? start + (mark - window) : size;
  return lseek(fd, point, SEEK_SET) == point;
}

int main(void) {
  // A closed standard stream is held with the null device, so that no file
  // is given its number; a reader of standard output that goes away must not
  // end the run before the log line is written, nor may a file-size limit.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  // Standard output, then standard input: console or redirected.
  if (isatty(STDOUT_FILENO)) return 1;
  (void)isatty(STDIN_FILENO);

  say_text("Using MESSAGE file ");
  say_text("messages\r\n");
  say_text("Using OUTPUT file  ");
  say_text("mylog.txt\r\n");
  say_text("To process node");
  say_text(" 1 \r\n");

  char name[kUserNameLength];
  if (!read_user_name(name)) return 1;

  const int log = open_log();
  if (log < 0 || !seek_append_point(log)) return 1;

  // Each clock text is made when its item is printed: time and date of the
  // log line, then the result line, whose items go out one write each.
  char line[kLogLineLength];
  memcpy(line, name, kUserNameLength);
  line[31] = ' ';
  time_text(line + 32);
  line[40] = ' ';
  date_text(line + 41);
  line[51] = '\r';
  line[52] = '\n';

  say_text("User was ");
  say(name, kUserNameLength);
  char now[8];
  time_text(now);
  say(now, sizeof now);
  say_text(" ");
  char today[12];
  date_text(today);
  today[10] = '\r';
  today[11] = '\n';
  say(today, sizeof today);

  const ssize_t wrote = write(log, line, sizeof line);
#ifndef FLOOR_WITHOUT_FLUSH
  if (wrote == (ssize_t)sizeof line && fdatasync(log) != 0 && errno != EINVAL) return 1;
#endif
  return (close(log) == 0 && wrote == (ssize_t)sizeof line) ? 0 : 1;
}
