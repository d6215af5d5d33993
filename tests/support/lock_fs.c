// A FUSE file system for the lock tests: the files of a backing directory,
// with POSIX record locks that the file system keeps itself, as network and
// cluster file systems keep theirs. A lock that must wait holds the request
// until the holder lets go and answers no interrupt, so that the kernel's
// wait for it ends for no signal but SIGKILL: what the CIFS client, GFS2 and
// OCFS2 do too.
//
//   kestrin_lock_fs [--locks-fail] BACKING MOUNTPOINT
//
// runs in the foreground until it is unmounted. Every lock covers the whole
// file, whatever range it names. --locks-fail answers every lock call with
// ENOLCK, as a server without locks does.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int backing = -1;
static int locks_fail = 0;

// The backing directory's name for `path`, which FUSE gives from the root.
static const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  const int done = fi != NULL ? fstat((int)fi->fh, st)
                              : fstatat(backing, relative(path), st, AT_SYMLINK_NOFOLLOW);
  return done == 0 ? 0 : -errno;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  const int fd = openat(backing, relative(path), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -ENOMEM;
  }
  for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
    if (filler(buf, entry->d_name, NULL, 0, 0) != 0) break;
  }
  closedir(dir);
  return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
  const int fd = openat(backing, relative(path), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const int fd = openat(backing, relative(path), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  (void)path;
  const ssize_t got = pread((int)fi->fh, buf, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int fs_write(const char* path, const char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
  (void)path;
  const ssize_t put = pwrite((int)fi->fh, buf, size, offset);
  return put < 0 ? -errno : (int)put;
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi != NULL) return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
  const int fd = openat(backing, relative(path), O_WRONLY);
  if (fd < 0) return -errno;
  const int done = ftruncate(fd, size) == 0 ? 0 : -errno;
  close(fd);
  return done;
}

static int fs_unlink(const char* path) {
  return unlinkat(backing, relative(path), 0) == 0 ? 0 : -errno;
}

static int fs_fsync(const char* path, int data_only, struct fuse_file_info* fi) {
  (void)path;
  const int done = data_only ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
  return done == 0 ? 0 : -errno;
}

static int fs_statfs(const char* path, struct statvfs* st) {
  (void)path;
  return fstatvfs(backing, st) == 0 ? 0 : -errno;
}

static int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  const int done = fi != NULL ? futimens((int)fi->fh, tv)
                              : utimensat(backing, relative(path), tv, AT_SYMLINK_NOFOLLOW);
  return done == 0 ? 0 : -errno;
}

// The locks held: one whole-file lock per owner and file.
struct held_lock {
  ino_t file;
  uint64_t owner;
  short type;
};
enum { kMostLocks = 64 };
static struct held_lock held[kMostLocks];
static int held_count = 0;
static pthread_mutex_t locks_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t locks_changed = PTHREAD_COND_INITIALIZER;

// The lock that keeps `owner` from a lock of `type` on `file`, or NULL.
static struct held_lock* conflict(ino_t file, uint64_t owner, short type) {
  for (int i = 0; i < held_count; ++i) {
    if (held[i].file == file && held[i].owner != owner &&
        (type == F_WRLCK || held[i].type == F_WRLCK)) {
      return &held[i];
    }
  }
  return NULL;
}

static void drop(ino_t file, uint64_t owner) {
  for (int i = 0; i < held_count; ++i) {
    if (held[i].file == file && held[i].owner == owner) {
      held[i] = held[--held_count];
      pthread_cond_broadcast(&locks_changed);
      return;
    }
  }
}

static int fs_lock(const char* path, struct fuse_file_info* fi, int cmd, struct flock* lock) {
  (void)path;
  if (locks_fail) return -ENOLCK;
  struct stat st;
  if (fstat((int)fi->fh, &st) != 0) return -errno;
  const uint64_t owner = fi->lock_owner;
  pthread_mutex_lock(&locks_mutex);
  int result = 0;
  if (cmd == F_GETLK) {
    const struct held_lock* holder = conflict(st.st_ino, owner, lock->l_type);
    if (holder == NULL) {
      lock->l_type = F_UNLCK;
    } else {
      lock->l_type = holder->type;
      lock->l_whence = SEEK_SET;
      lock->l_start = 0;
      lock->l_len = 0;
      lock->l_pid = 0;
    }
  } else if (lock->l_type == F_UNLCK) {
    drop(st.st_ino, owner);
  } else {
    while (conflict(st.st_ino, owner, lock->l_type) != NULL && cmd == F_SETLKW) {
      pthread_cond_wait(&locks_changed, &locks_mutex);
    }
    if (conflict(st.st_ino, owner, lock->l_type) != NULL) {
      result = -EAGAIN;
    } else {
      drop(st.st_ino, owner);
      if (held_count == kMostLocks) {
        result = -ENOLCK;
      } else {
        held[held_count++] = (struct held_lock){st.st_ino, owner, lock->l_type};
      }
    }
  }
  pthread_mutex_unlock(&locks_mutex);
  return result;
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .open = fs_open,
    .create = fs_create,
    .read = fs_read,
    .write = fs_write,
    .truncate = fs_truncate,
    .unlink = fs_unlink,
    .fsync = fs_fsync,
    .statfs = fs_statfs,
    .utimens = fs_utimens,
    .lock = fs_lock,
    .release = fs_release,
};

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--locks-fail") == 0) {
    locks_fail = 1;
    first = 2;
  }
  if (argc - first != 2) {
    fprintf(stderr, "usage: %s [--locks-fail] BACKING MOUNTPOINT\n", argv[0]);
    return 2;
  }
  backing = open(argv[first], O_RDONLY | O_DIRECTORY);
  if (backing < 0) {
    perror(argv[first]);
    return 1;
  }
  // Foreground, every request in a thread of its own, so that a lock that
  // waits keeps no other request waiting; no caching of names or lengths,
  // so that what a test writes to the backing directory shows at once.
  char* fuse_argv[] = {
      argv[0],         "-f", "-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0",
      argv[first + 1], NULL};
  return fuse_main(5, fuse_argv, &operations, NULL);
}
