// Many nodes at once: WORKERS processes, each running PROGRAM back to back in
// DIRECTORY for SECONDS, all on the one log there. Each run is timed from
// its spawn to its exit. The workers start together when all are ready.
//
//   contend PROGRAM DIRECTORY WORKERS SECONDS [TIMES]
//
// Prints one line of figures:
//   runs=N failed=N seconds=S throughput=R/s p50_ms=X p99_ms=X max_ms=X
// `failed` counts the runs that did not exit with status 0. Exit status 0
// when it could measure, 2 when it could not. TIMES, when given, gets the
// run time of every run in nanoseconds, as native 64-bit integers, in order.
//
// Build: cc -O2 -o contend contend.c
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

// Room for the run times of every run; the pages are touched only as used.
enum { kMaxRuns = 1 << 24 };

struct Shared {
  uint64_t runs;
  uint64_t failed;
  uint64_t nanoseconds[kMaxRuns];
};

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static int fail(const char* what) {
  perror(what);
  return 2;
}

// One worker: runs the program until the deadline, one run at a time.
static void work(struct Shared* shared, char* program, int start_gate, uint64_t seconds) {
  char gate;
  if (read(start_gate, &gate, 1) != 0) _exit(2);
  const uint64_t deadline = now_ns() + seconds * 1000000000u;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {program, NULL};
  while (now_ns() < deadline) {
    const uint64_t start = now_ns();
    pid_t pid;
    int status = 0;
    int ok = posix_spawn(&pid, program, &actions, NULL, argv, environ) == 0 &&
             waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const uint64_t took = now_ns() - start;
    const uint64_t slot = __atomic_fetch_add(&shared->runs, 1, __ATOMIC_RELAXED);
    if (slot < kMaxRuns) shared->nanoseconds[slot] = took;
    if (!ok) __atomic_fetch_add(&shared->failed, 1, __ATOMIC_RELAXED);
  }
  _exit(0);
}

static int by_value(const void* a, const void* b) {
  const uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return (x > y) - (x < y);
}

// The run time below which `fraction` of the sorted runs lie (nearest rank).
static double percentile_ms(const uint64_t* sorted, uint64_t count, double fraction) {
  uint64_t rank = (uint64_t)(fraction * (double)count + 0.999999);
  if (rank < 1) rank = 1;
  return (double)sorted[rank - 1] / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: contend PROGRAM DIRECTORY WORKERS SECONDS [TIMES]\n");
    return 2;
  }
  char* program = argv[1];
  const int workers = atoi(argv[3]);
  const int seconds = atoi(argv[4]);
  if (workers < 1 || seconds < 1) {
    fprintf(stderr, "contend: WORKERS and SECONDS must be at least 1\n");
    return 2;
  }
  FILE* times = NULL;
  if (argc == 6 && (times = fopen(argv[5], "wb")) == NULL) return fail(argv[5]);
  if (chdir(argv[2]) != 0) return fail(argv[2]);
  struct Shared* shared =
      mmap(NULL, sizeof *shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return fail("mmap");

  int gate[2];
  if (pipe(gate) != 0) return fail("pipe");
  for (int i = 0; i < workers; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return fail("fork");
    if (pid == 0) {
      close(gate[1]);
      work(shared, program, gate[0], (uint64_t)seconds);
    }
  }
  close(gate[0]);
  // Closing the gate's write end lets every worker go at once.
  const uint64_t start = now_ns();
  close(gate[1]);
  int worker_failed = 0;
  for (int i = 0; i < workers; ++i) {
    int status = 0;
    if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) worker_failed = 1;
  }
  const double elapsed = (double)(now_ns() - start) / 1e9;
  if (worker_failed) {
    fprintf(stderr, "contend: a worker failed\n");
    return 2;
  }

  const uint64_t runs = shared->runs < kMaxRuns ? shared->runs : kMaxRuns;
  if (runs == 0) {
    fprintf(stderr, "contend: no run finished\n");
    return 2;
  }
  if (times != NULL &&
      (fwrite(shared->nanoseconds, sizeof shared->nanoseconds[0], runs, times) != runs ||
       fclose(times) != 0)) {
    return fail(argv[5]);
  }
  qsort(shared->nanoseconds, runs, sizeof shared->nanoseconds[0], by_value);
  printf("runs=%llu failed=%llu seconds=%.3f throughput=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
         (unsigned long long)shared->runs, (unsigned long long)shared->failed, elapsed,
         (double)shared->runs / elapsed, percentile_ms(shared->nanoseconds, runs, 0.50),
         percentile_ms(shared->nanoseconds, runs, 0.99),
         (double)shared->nanoseconds[runs - 1] / 1e6);
  return 0;
}
