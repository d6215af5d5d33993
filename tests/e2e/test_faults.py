"""Real faults under the built kestrin: a full disk, refused access, a read-only
file system, a log locked by another process, and runs killed at random.

Each case checks the exact console bytes, the exit status and the bytes left
in the files. Cases that mount a file system or drop to an unprivileged user
need root and are skipped without it.
"""

import ctypes
import datetime
import errno
import fcntl
import io
import os
import platform
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import termios
import time
import unittest

from kestrin_e2e import (CLOCK, HAS_PROC, LOG_LINE_LENGTH, KestrinTestCase, child_environment,
                         command, emulated, free_ids, message_file, pseudo_terminal,
                         settings_lines, shared_command, under_runner, user_name)

NAMES = [f"Node {n} user" for n in range(10)]
TEN_NODES = message_file(NAMES)

# The addresses that the report names for the failing service calls.
AT_OPEN_MESSAGES = b"1F4A:00A7"
AT_OPEN_LOG = b"1F4A:0149"
AT_CLOSE_LOG = b"1F4A:0238"

# A user and group that no one here has: a number without an entry is there
# on every machine, where the names (nobody, nogroup) differ between systems.
OUTSIDER = free_ids(1, first=64200)[0]
UNPRIVILEGED = ["setpriv", f"--reuid={OUTSIDER}", f"--regid={OUTSIDER}", "--clear-groups"]
needs_root = unittest.skipUnless(os.geteuid() == 0,
                                 "needs root: mounts a file system or drops to another user")

# The lock tests that see a run sleep in the kernel's lock wait.
watches_the_wait = unittest.skipUnless(
    HAS_PROC, "needs /proc: only its wchan shows where a process sleeps")

ANY_LINE = re.compile(b"(?:" + b"|".join(re.escape(user_name(n)) for n in NAMES) + b") "
                      + CLOCK + rb"\r\n")


def detach(where):
    """Unmounts `where` at once, even while busy: the system call itself, with
    MNT_DETACH, as `umount -l` fails where there is no /proc to find the mount in
    (and the sandbox could then not be removed)."""
    ctypes.CDLL(None, use_errno=True).umount2(os.fsencode(where), 2)


def report(message, address):
    return (b"\r\n" + message + b" in line 0 of module KESTRIN  at address " + address
            + b"\r\n")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


@unittest.skipIf(under_runner(), "faults of the POSIX host: tmpfs, setpriv, fcntl locks")
class FaultCase(KestrinTestCase):
    def setUp(self):
        super().setUp()
        # 0755, so that the cases that drop to another user may use it.
        os.chmod(self.box.dir, 0o755)

    def path(self, *names):
        return os.path.join(self.box.dir, *names)

    def run_kestrin(self, *args, prefix=(), cwd=None, timeout=30, stdout=subprocess.PIPE,
                    preexec_fn=None):
        """Runs kestrin in `cwd` (the sandbox by default), as `prefix` says;
        returns (exit status, stdout bytes, seconds taken)."""
        if self.before is None:
            self.before = datetime.datetime.now().replace(microsecond=0)
        start = time.monotonic()
        run = shared_command(args) if self.OTHER_USERS else command(args)
        done = subprocess.run([*prefix, *run], cwd=cwd or self.box.dir,
                              env=child_environment(), stdin=subprocess.DEVNULL,
                              stdout=stdout, timeout=timeout, preexec_fn=preexec_fn)
        seconds = time.monotonic() - start
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        return done.returncode, done.stdout, seconds

    def assert_failed_at_open(self, outcome, message, address, status):
        code, out, _ = outcome
        self.assertEqual(out, settings_lines() + report(message, address))
        self.assertEqual(code, status)

    def mount_tmpfs(self, where, size="64k", options=""):
        os.makedirs(where, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755{options}", "tmpfs",
                        where], check=True)
        self.addCleanup(detach, where)


@needs_root
class FullDisk(FaultCase):
    """The disk fills while the log line is written out at the close."""

    def fill(self, disk):
        """Fills `disk` to the last byte with a filler file."""
        with open(os.path.join(disk, "filler"), "wb", buffering=0) as f:
            for chunk in (65536, 4096, 1):
                try:
                    while True:
                        f.write(b"\0" * chunk)
                except OSError as e:
                    self.assertEqual(e.errno, errno.ENOSPC)
        self.assertEqual(os.statvfs(disk).f_bavail, 0)

    def run_on_full_disk(self, log_before):
        disk = self.path("disk")
        self.mount_tmpfs(disk)
        write(os.path.join(disk, "messages"), TEN_NODES)
        write(os.path.join(disk, "mylog.txt"), log_before)
        self.fill(disk)
        code, out, _ = self.run_kestrin(cwd=disk)
        failure = report(b"Disk full", AT_CLOSE_LOG)
        self.assertTrue(out.endswith(failure), out)
        self.assert_result_line(out[:-len(failure)], settings_lines(), user_name(NAMES[1]))
        self.assertEqual(code, 61)
        self.assertEqual(read(os.path.join(disk, "mylog.txt")), log_before)
        self.assertEqual(read(os.path.join(disk, "messages")), TEN_NODES)

    def test_no_room_at_all_leaves_the_log_empty(self):
        self.run_on_full_disk(b"")

    def test_room_for_part_of_the_line_leaves_the_log_as_it_was(self):
        # tmpfs gives whole pages: 20 bytes of the line fit into the last page.
        rng = random.Random(7)
        self.run_on_full_disk(bytes(rng.randrange(32, 127) for _ in range(4096 - 20)))

    def test_overwritten_end_of_file_mark_is_put_back(self):
        # The line starts at the 0x1A ten bytes before the end: those ten bytes
        # are overwritten before the disk refuses the rest, then written back.
        self.run_on_full_disk(b"A" * (4096 - 10) + b"\x1a" + b"123456789")


def limit_file_size():
    """In the child: no file may grow past 1 KiB (ulimit -f 1)."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))


class FileSizeLimit(FaultCase):
    """A write past the file-size limit fails like a full disk, never kills the run."""

    def test_log_at_the_limit_is_put_back(self):
        log_before = b"L" * 1004  # room for 20 bytes of the 53
        write(self.path("messages"), TEN_NODES)
        write(self.path("mylog.txt"), log_before)
        code, out, _ = self.run_kestrin(preexec_fn=limit_file_size)
        failure = report(b"Disk full", AT_CLOSE_LOG)
        self.assertTrue(out.endswith(failure), out)
        self.assert_result_line(out[:-len(failure)], settings_lines(), user_name(NAMES[1]))
        self.assertEqual(code, 61)
        self.assertEqual(read(self.path("mylog.txt")), log_before)

    def test_standard_output_at_the_limit_still_logs(self):
        write(self.path("messages"), TEN_NODES)
        write(self.path("big.out"), b"O" * 1024)
        with open(self.path("big.out"), "ab") as out:
            code, _, _ = self.run_kestrin(stdout=out, preexec_fn=limit_file_size)
        self.assertEqual(code, 0)
        self.assertEqual(read(self.path("big.out")), b"O" * 1024)
        self.assert_log_lines(read(self.path("mylog.txt")), [user_name(NAMES[1])])


class SpecialEntries(FaultCase):
    """A FIFO or a socket is refused at once, as a directory is."""

    def test_fifo_and_socket_are_refused_without_waiting(self):
        write(self.path("messages"), TEN_NODES)
        os.mkfifo(self.path("fifo"))
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(self.path("sock"))
        listener.listen()
        for entry in ("fifo", "sock"):
            for args, at in (([f"/M{entry}"], AT_OPEN_MESSAGES), ([f"/O{entry}"], AT_OPEN_LOG)):
                with self.subTest(args=args):
                    code, out, seconds = self.run_kestrin(*args, timeout=10)
                    message = entry.upper().encode() if at == AT_OPEN_MESSAGES else b"messages"
                    output = entry.upper().encode() if at == AT_OPEN_LOG else b"mylog.txt"
                    self.assertEqual(out, settings_lines(message, output) +
                                     report(b"Path/File access error", at))
                    self.assertEqual(code, 75)
                    self.assertLess(seconds, 2)
                    self.assertEqual(read(self.path("messages")), TEN_NODES)
                    self.assertEqual(sorted(os.listdir(self.box.dir)),
                                     ["fifo", "messages", "sock"])

    def test_a_process_waiting_at_the_fifos_other_end_is_not_released(self):
        # Opening a FIFO, even without waiting, would let the writer or reader
        # that waits at its other end go on, to write into nothing or to read an
        # end of file: the FIFO is refused before it is opened.
        write(self.path("messages"), TEN_NODES)
        os.mkfifo(self.path("fifo"))
        for args, peer, other_end in ((["/Mfifo"], "echo written >fifo", os.O_RDONLY),
                                      (["/Ofifo"], "cat fifo", os.O_WRONLY)):
            with self.subTest(args=args):
                waiting = subprocess.Popen(["sh", "-c", peer], cwd=self.box.dir,
                                           stdout=subprocess.DEVNULL)
                time.sleep(0.2)
                code, _, _ = self.run_kestrin(*args, timeout=10)
                self.assertEqual(code, 75)
                time.sleep(0.2)
                still_waiting = waiting.poll() is None
                # Let it go: open the other end, without waiting, and close it
                # (a reader that is gone already leaves no end to open).
                if still_waiting:
                    os.close(os.open(self.path("fifo"), other_end | os.O_NONBLOCK))
                waiting.wait(timeout=10)
                self.assertTrue(still_waiting, "the peer was released by the run")


@needs_root
class RefusedAccess(FaultCase):
    """Files and directories that the user may not use, and a read-only disk."""

    OTHER_USERS = True

    OLD_LOG = user_name(NAMES[4]) + b" 01:02:03 01-05-2000\r\n"

    def test_log_that_may_not_be_written(self):
        write(self.path("messages"), TEN_NODES, 0o644)
        write(self.path("mylog.txt"), self.OLD_LOG, 0o644)
        outcome = self.run_kestrin(prefix=UNPRIVILEGED)
        self.assert_failed_at_open(outcome, b"Path/File access error", AT_OPEN_LOG, 75)
        self.assertEqual(self.box.contents(), {"messages": TEN_NODES, "mylog.txt": self.OLD_LOG})

    def test_message_file_that_may_not_be_read(self):
        write(self.path("messages"), TEN_NODES, 0o600)
        outcome = self.run_kestrin(prefix=UNPRIVILEGED)
        self.assert_failed_at_open(outcome, b"Path/File access error", AT_OPEN_MESSAGES, 75)
        self.assertEqual(self.box.contents(), {"messages": TEN_NODES})

    def test_directory_where_the_log_cannot_be_created(self):
        write(self.path("messages"), TEN_NODES, 0o644)
        os.chmod(self.box.dir, 0o555)
        outcome = self.run_kestrin(prefix=UNPRIVILEGED)
        self.assert_failed_at_open(outcome, b"Path/File access error", AT_OPEN_LOG, 75)
        self.assertEqual(self.box.contents(), {"messages": TEN_NODES})

    def test_directory_that_may_be_searched_but_not_listed(self):
        # A name whose host spelling differs from the DOS one is found only by
        # listing the directory: where that is refused, the file is there but
        # cannot be reached (75), never "not found" (53) nor created anew.
        # The exact spelling (the defaults are lower case) needs no listing.
        locked = self.path("locked")
        cases = [
            # arguments, message file name, output file name, status, address
            (["/MLOCKED\\NODES.DAT"], "LOCKED\\NODES.DAT", "mylog.txt", 75, AT_OPEN_MESSAGES),
            (["/MLOCKED\\INNER\\NODES.DAT"], "LOCKED\\INNER\\NODES.DAT", "mylog.txt", 75,
             AT_OPEN_MESSAGES),
            (["/OLOCKED\\LOG.TXT"], "messages", "LOCKED\\LOG.TXT", 75, AT_OPEN_LOG),
            ([], "messages", "mylog.txt", 0, None),
        ]
        for args, message, output, status, address in cases:
            with self.subTest(args=args):
                shutil.rmtree(locked, ignore_errors=True)
                for name in ("messages", "locked/nodes.dat", "locked/inner/nodes.dat",
                             "locked/messages"):
                    os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
                    write(self.path(name), TEN_NODES, 0o644)
                write(self.path("locked", "mylog.txt"), self.OLD_LOG, 0o666)
                for directory in (locked, self.path("locked", "inner")):
                    os.chmod(directory, 0o733)  # search and write, no read
                before = self.box.contents()
                code, out, _ = self.run_kestrin(*args, prefix=UNPRIVILEGED,
                                                cwd=locked if status == 0 else None)
                self.assertEqual(code, status, out)
                lines = settings_lines(message=message, output=output)
                if status == 0:
                    self.assertTrue(out.startswith(lines), out)
                    self.assertEqual(read(self.path("locked", "mylog.txt"))[:53], self.OLD_LOG)
                    self.assertEqual(len(read(self.path("locked", "mylog.txt"))), 106)
                else:
                    self.assertEqual(out, lines + report(b"Path/File access error", address))
                    self.assertEqual(self.box.contents(), before)

    def test_read_only_file_system(self):
        for existing_log in (False, True):
            with self.subTest(existing_log=existing_log):
                disk = self.path(f"ro-{existing_log}")
                self.mount_tmpfs(disk)
                files = {"messages": TEN_NODES}
                if existing_log:
                    files["mylog.txt"] = self.OLD_LOG
                for name, data in files.items():
                    write(os.path.join(disk, name), data)
                subprocess.run(["mount", "-o", "remount,ro", disk], check=True)
                outcome = self.run_kestrin(cwd=disk)
                self.assert_failed_at_open(outcome, b"Path/File access error", AT_OPEN_LOG, 75)
                self.assertEqual({name: read(os.path.join(disk, name)) for name in os.listdir(disk)},
                                 files)


@needs_root
class SharedBoard(FaultCase):
    """Nodes run by different Unix users of one group, logging to one log: a
    setgid board folder of that group and umask 002 let each append to the log
    that another created; without either the second user's node fails."""

    OTHER_USERS = True
    # The nodes' group, and two users, each with a primary group of its own
    # (the same number): numbers that no user or group here has.
    GROUP, *USERS = free_ids(3)

    def as_node_user(self, user, umask):
        return ["setpriv", f"--reuid={user}", f"--regid={user}", f"--groups={self.GROUP}",
                "sh", "-c", f'umask {umask:03o}; exec "$@"', "sh"]

    def test_two_users_of_one_group_log_to_one_log(self):
        cases = [
            # umask, board folder setgid, status of the second user's node
            (0o002, True, 0),
            (0o022, True, 75),  # the log is created 0644
            (0o002, False, 75),  # the log is created in the first user's own group
        ]
        for umask, setgid, second in cases:
            with self.subTest(umask=f"{umask:03o}", setgid=setgid):
                board = self.path(f"board-{umask:o}-{setgid}")
                os.mkdir(board)
                os.chown(board, 0, self.GROUP)
                os.chmod(board, 0o2775 if setgid else 0o775)
                write(os.path.join(board, "messages"), TEN_NODES, 0o644)
                first = self.run_kestrin("/N3", prefix=self.as_node_user(self.USERS[0], umask),
                                         cwd=board)
                self.assertEqual(first[0], 0, first[1])
                code, out, _ = self.run_kestrin("/N4", prefix=self.as_node_user(self.USERS[1],
                                                                                umask), cwd=board)
                self.assertEqual(code, second, out)
                log = os.path.join(board, "mylog.txt")
                info = os.stat(log)
                self.assertEqual(info.st_mode & 0o777, 0o666 & ~umask)
                self.assertEqual(info.st_gid, self.GROUP if setgid else self.USERS[0])
                names = [NAMES[3], NAMES[4]] if second == 0 else [NAMES[3]]
                self.assert_log_lines(read(log), [user_name(n) for n in names])
                if second != 0:
                    self.assertEqual(out, settings_lines(node=4) +
                                     report(b"Path/File access error", AT_OPEN_LOG))


def with_limit(option):
    """A prefix that runs kestrin under the shell's `ulimit option`."""
    return ["sh", "-c", f'ulimit {option} && exec "$0" "$@"']


class HostFailures(FaultCase):
    """Failures that the host reports, as the DOS errors that they become."""

    OLD_LOG = user_name(NAMES[2]) + b" 23:59:59 12-31-1999\r\n"

    def setUp(self):
        super().setUp()
        write(self.path("messages"), TEN_NODES)

    @needs_root
    def test_no_inode_left_for_the_log_is_too_many_files(self):
        disk = self.path("disk")
        self.mount_tmpfs(disk, options=",nr_inodes=16")
        write(os.path.join(disk, "messages"), TEN_NODES)
        with self.assertRaises(OSError) as full:
            for n in range(100):
                write(os.path.join(disk, f"f{n}"), b"")
        self.assertEqual(full.exception.errno, errno.ENOSPC)
        before = sorted(os.listdir(disk))
        outcome = self.run_kestrin(cwd=disk)
        self.assert_failed_at_open(outcome, b"Too many files", AT_OPEN_LOG, 67)
        self.assertEqual(sorted(os.listdir(disk)), before)

    def test_no_descriptor_left_for_the_message_file_is_file_not_found(self):
        with open(os.environ["KESTRIN_BIN"], "rb") as binary:
            if b"__asan_init" in binary.read():
                self.skipTest("the sanitizers' run-time needs descriptors of its own")
        if emulated():
            self.skipTest("the emulator needs descriptors of its own to start")
        outcome = self.run_kestrin(prefix=with_limit("-n 3"))
        self.assert_failed_at_open(outcome, b"File not found", AT_OPEN_MESSAGES, 53)
        self.assertEqual(self.box.contents(), {"messages": TEN_NODES})

    def test_file_size_limit_is_a_full_disk(self):
        # The limit's signal keeps its default action here: it must not end the run.
        for old_log in (None, self.OLD_LOG, b"A" * 10 + b"\x1a" + b"B" * 20):
            with self.subTest(old_log=old_log):
                if old_log is not None:
                    write(self.path("mylog.txt"), old_log)
                code, out, _ = self.run_kestrin(prefix=with_limit("-f 0"))
                failure = report(b"Disk full", AT_CLOSE_LOG)
                self.assertTrue(out.endswith(failure), out)
                self.assert_result_line(out[:-len(failure)], settings_lines(),
                                        user_name(NAMES[1]))
                self.assertEqual(code, 61)
                self.assertEqual(self.box.contents(),
                                 {"messages": TEN_NODES, "mylog.txt": old_log or b""})
                os.remove(self.path("mylog.txt"))

    def test_running_program_as_the_log_is_an_access_error(self):
        shutil.copy("/bin/sleep", self.path("busy"))
        busy = subprocess.Popen([self.path("busy"), "30"])
        self.addCleanup(busy.wait)
        self.addCleanup(busy.kill)
        before = self.box.contents()
        code, out, _ = self.run_kestrin("/OBUSY")
        self.assertEqual(out, settings_lines(output=b"BUSY") +
                         report(b"Path/File access error", AT_OPEN_LOG))
        self.assertEqual(code, 75)
        self.assertEqual(self.box.contents(), before)

    @needs_root
    def test_append_only_log_is_an_access_error(self):
        write(self.path("mylog.txt"), self.OLD_LOG)
        if subprocess.run(["chattr", "+a", self.path("mylog.txt")],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("the file system has no append-only files")
        self.addCleanup(subprocess.run, ["chattr", "-a", self.path("mylog.txt")], check=False)
        outcome = self.run_kestrin()
        self.assert_failed_at_open(outcome, b"Path/File access error", AT_OPEN_LOG, 75)
        self.assertEqual(self.box.contents(), {"messages": TEN_NODES, "mylog.txt": self.OLD_LOG})

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_a_working_directory_too_long_for_any_buffer_is_one_that_cannot_be_had(self):
        # getcwd() asks for more room every time: the run stops giving it more
        # at 64 KiB and goes on as in a directory that has been removed. The
        # leak checker of a sanitizer build cannot run under a tracer.
        leaks_off = "ASAN_OPTIONS=" + os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        strace = ["env", leaks_off, "strace", "-qq", "-o", os.devnull, "-e", "trace=getcwd",
                  "-e", "inject=getcwd:error=ERANGE"]
        outcome = self.run_kestrin(prefix=strace, timeout=20)
        self.assert_failed_at_open(outcome, b"Device unavailable", AT_OPEN_MESSAGES, 68)
        self.assertEqual(self.box.contents(), {"messages": TEN_NODES})

    def test_symbolic_link_loop_is_path_not_found(self):
        os.symlink("loop", self.path("loop"))
        for args, address in ((["/MLOOP"], AT_OPEN_MESSAGES), (["/MLOOP\\X"], AT_OPEN_MESSAGES),
                              (["/OLOOP"], AT_OPEN_LOG)):
            with self.subTest(args=args):
                code, out, _ = self.run_kestrin(*args)
                self.assertTrue(out.endswith(report(b"Path not found", address)), out)
                self.assertEqual(code, 76)
                self.assertEqual(sorted(os.listdir(self.box.dir)), ["loop", "messages"])


# Holds a write lock on the whole file until its time is up, then exits.
LOCK_HOLDER = r"""
import fcntl, sys, time
with open(sys.argv[1], "r+b") as f:
    fcntl.lockf(f, fcntl.LOCK_EX)
    print("locked", flush=True)
    time.sleep(float(sys.argv[2]))
"""


def ignore_and_block_alarm():
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])


def ignore_alarm():
    signal.signal(signal.SIGALRM, signal.SIG_IGN)


def no_queued_signals():
    """As `prlimit --sigpending=0`: no timer can be made."""
    resource.setrlimit(resource.RLIMIT_SIGPENDING, (0, 0))


def hold_lock(test, path, seconds):
    """Another process that holds the lock of `path` for `seconds`, ended and
    waited for when `test` is cleaned up."""
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path, str(seconds)],
                              stdout=subprocess.PIPE)
    test.addCleanup(holder.stdout.close)
    test.addCleanup(holder.wait)
    test.addCleanup(holder.kill)
    test.assertEqual(holder.stdout.readline(), b"locked\n")
    return holder


class LockedLog(FaultCase):
    """Another process holds the log's lock."""

    OLD_LOG = user_name(NAMES[5]) + b" 12:00:00 06-01-2026\r\n"

    def setUp(self):
        super().setUp()
        write(self.path("messages"), TEN_NODES)
        write(self.path("mylog.txt"), self.OLD_LOG)

    def hold_lock(self, seconds):
        return hold_lock(self, self.path("mylog.txt"), seconds)

    def lock_here(self):
        """Takes the log's lock in this process; returns the open file. Any
        file of the log that this process closes lets the lock go with it."""
        lock = open(self.path("mylog.txt"), "r+b")
        self.addCleanup(lock.close)
        fcntl.lockf(lock, fcntl.LOCK_EX)
        return lock

    def start(self, **popen):
        self.before = self.before or datetime.datetime.now().replace(microsecond=0)
        run = subprocess.Popen(command([]), cwd=self.box.dir, env=child_environment(),
                               stdin=subprocess.DEVNULL, **popen)
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        return run

    def wait_in_kernel(self, run):
        """Waits until `run` sleeps in the kernel's lock wait, not in a pause
        of its own."""
        deadline = time.monotonic() + 5
        where = ""
        while time.monotonic() < deadline:
            with open(f"/proc/{run.pid}/wchan") as f:
                where = f.read()
            # do_lock_file_wait is fcntl_setlk's own wait, where the compiler
            # kept it apart (Debian's 32-bit ARM kernel)
            if where in ("fcntl_setlk", "do_lock_file_wait"):
                return
            time.sleep(0.005)
        if where == "0":
            self.skipTest("the kernel does not show where a process sleeps")
        self.fail(f"the run waits in {where!r}, not in the lock call")

    @watches_the_wait
    def test_release_lets_the_waiting_run_log_at_once(self):
        lock = self.lock_here()
        run = self.start(stdout=subprocess.PIPE)
        self.wait_in_kernel(run)
        time.sleep(1)
        fcntl.lockf(lock, fcntl.LOCK_UN)
        released = time.monotonic()
        out = run.stdout.read()
        self.assertEqual(run.wait(timeout=30), 0)
        after_release = time.monotonic() - released
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        self.assert_result_line(out, settings_lines(), user_name(NAMES[1]))
        log = self.box.read("mylog.txt")
        self.assertEqual(log[:LOG_LINE_LENGTH], self.OLD_LOG)
        self.assert_log_lines(log[LOG_LINE_LENGTH:], [user_name(NAMES[1])])
        self.assertLess(after_release, 0.5)
        print(f"\nlog lock released after 1 s: the waiting run ended "
              f"{after_release * 1000:.1f} ms later", file=sys.stderr)

    def test_lock_held_past_ten_seconds_is_permission_denied(self):
        # The second run was started with SIGALRM ignored and blocked, the
        # third where no timer can be made: their waits are bounded all the
        # same.
        self.hold_lock(12)
        start = time.monotonic()
        runs = [self.start(stdout=subprocess.PIPE),
                self.start(stdout=subprocess.PIPE, preexec_fn=ignore_and_block_alarm),
                self.start(stdout=subprocess.PIPE, preexec_fn=no_queued_signals)]
        for run in runs:
            out = run.stdout.read()
            code = run.wait(timeout=30)
            seconds = time.monotonic() - start
            self.assert_failed_at_open((code, out, seconds), b"Permission denied", AT_OPEN_LOG,
                                       70)
            self.assertGreaterEqual(seconds, 9.9)
            self.assertLess(seconds, 11.5)
        self.assertEqual(self.box.read("mylog.txt"), self.OLD_LOG)
        print(f"\nlog locked elsewhere for 12 s: gave up after {seconds:.2f} s", file=sys.stderr)

    def test_wait_without_a_timer_or_with_a_stray_alarm_ends_at_the_release(self):
        # A run that cannot make a timer tries again until the holder lets
        # go; an alarm that a run ignores does not end its wait.
        self.hold_lock(2)
        start = time.monotonic()
        runs = [self.start(stdout=subprocess.PIPE, preexec_fn=no_queued_signals),
                self.start(stdout=subprocess.PIPE, preexec_fn=ignore_alarm)]
        time.sleep(0.5)
        runs[1].send_signal(signal.SIGALRM)
        outs = []
        for run in runs:
            outs.append(run.stdout.read())
            self.assertEqual(run.wait(timeout=30), 0, outs[-1])
            self.assertGreater(time.monotonic() - start, 1.9)
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        for out in outs:
            self.assert_result_line(out, settings_lines(), user_name(NAMES[1]))
        log = self.box.read("mylog.txt")
        self.assertEqual(log[:LOG_LINE_LENGTH], self.OLD_LOG)
        self.assert_log_lines(log[LOG_LINE_LENGTH:], [user_name(NAMES[1])] * 2)

    @watches_the_wait
    def test_signal_during_the_wait_leaves_nothing_behind(self):
        holder = self.hold_lock(60)
        # The real-time signals act as they would have (under an emulator
        # some real-time signals are its own); the alarm is the next test's.
        endings = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT,
                   signal.SIGUSR1, signal.SIGKILL]
        if not emulated():
            endings.append(signal.SIGRTMIN + 1)
        for ending in endings:
            with self.subTest(signal=int(ending)):
                master, slave = pseudo_terminal()
                self.addCleanup(os.close, master)
                before = termios.tcgetattr(slave)
                run = self.start(stdout=slave, stderr=subprocess.DEVNULL)
                self.wait_in_kernel(run)
                run.send_signal(ending)
                self.assertEqual(run.wait(timeout=5), -ending)
                self.assertEqual(termios.tcgetattr(slave), before)
                os.close(slave)
                self.assertEqual(self.box.read("mylog.txt"), self.OLD_LOG)
        # Nothing of theirs holds the log: a run now logs without waiting.
        holder.kill()
        holder.wait()
        code, out, seconds = self.run_kestrin()
        self.assertEqual(code, 0)
        # well short of the 10 s that a lock left behind would cost; an
        # emulated machine on a busy host takes more than a second
        self.assertLess(seconds, 5)
        self.assert_log_lines(self.box.read("mylog.txt")[LOG_LINE_LENGTH:], [user_name(NAMES[1])])

    @watches_the_wait
    def test_callers_alarm_during_the_wait_acts_after_it(self):
        # The wait's own timer is the alarm: one of the caller's that comes
        # meanwhile is neither swallowed nor allowed to cut the wait short.
        # It acts once the lock is got, before anything is written.
        holder = self.hold_lock(1.5)
        run = self.start(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_in_kernel(run)
        run.send_signal(signal.SIGALRM)
        time.sleep(0.5)
        self.assertIsNone(run.poll(), "the alarm ended the wait early")
        self.assertEqual(run.wait(timeout=5), -signal.SIGALRM)
        self.assertEqual(holder.wait(timeout=5), 0)
        self.assertEqual(self.box.read("mylog.txt"), self.OLD_LOG)


# fcntl's system call number and the audit architecture of each machine the
# filter below knows. A 32-bit ARM program with 64-bit offsets locks through
# fcntl64, on a 32-bit kernel (armv7l) or a 64-bit one (armv8l) alike.
FCNTL_CALL = {"x86_64": (0xC000003E, 72), "aarch64": (0xC00000B7, 25),
              "armv7l": (0x40000028, 221), "armv8l": (0x40000028, 221)}
F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW = 6, 7, 37, 38


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def lock_refusing_filter(error, commands=(F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW)):
    """A seccomp filter program that fails every record lock call (every
    fcntl of `commands`) with `error`, as a file system without locks does,
    and lets all else through."""
    arch, fcntl_call = FCNTL_CALL[platform.machine()]
    load, equal, give = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K

    def op(code, k, if_equal=0, if_not=0):
        return struct.pack("=HBBI", code, if_equal, if_not, k)

    n = len(commands)
    program = b"".join([
        op(load, 4), op(equal, arch, 0, n + 3),         # seccomp_data.arch
        op(load, 0), op(equal, fcntl_call, 0, n + 1),   # seccomp_data.nr
        op(load, 24),                                   # the command, low half of args[1]
        *(op(equal, command, n - i) for i, command in enumerate(commands)),
        op(give, 0x7FFF0000),                           # SECCOMP_RET_ALLOW
        op(give, 0x00050000 | error),                   # SECCOMP_RET_ERRNO
    ])
    return ctypes.create_string_buffer(program, len(program))


def installs_filter(program):
    """A preexec_fn that installs the seccomp filter `program` in the child
    (which then ends with 99 where it cannot)."""
    fprog = SockFprog(len(program) // 8, ctypes.addressof(program))
    libc = ctypes.CDLL(None, use_errno=True)

    def install_filter(_keep=program):  # the filter's memory lives as long as this function
        no_new_privs, set_seccomp, mode_filter = 38, 22, 2
        if (libc.prctl(no_new_privs, 1, 0, 0, 0) != 0
                or libc.prctl(set_seccomp, mode_filter, ctypes.byref(fprog), 0, 0) != 0):
            os._exit(99)

    return install_filter


@unittest.skipUnless(platform.machine() in FCNTL_CALL, "a seccomp filter for this machine")
class FileSystemWithoutLocks(FaultCase):
    """The lock call fails for another reason than a holder, on every try."""

    def run_refused_locks(self, error):
        program = lock_refusing_filter(error)
        install_filter = installs_filter(program)
        self.before = datetime.datetime.now().replace(microsecond=0)
        done = subprocess.run(command([]), cwd=self.box.dir, env=child_environment(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=30,
                              preexec_fn=install_filter)
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        self.assertNotEqual(done.returncode, 99, "the seccomp filter could not be installed")
        return done.returncode, done.stdout

    def test_the_line_is_written_unlocked(self):
        old = user_name(NAMES[5]) + b" 12:00:00 06-01-2026\r\n"
        for error in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS, errno.EINVAL):
            with self.subTest(error=errno.errorcode[error]):
                write(self.path("messages"), TEN_NODES)
                write(self.path("mylog.txt"), old)
                code, out = self.run_refused_locks(error)
                self.assert_result_line(out, settings_lines(), user_name(NAMES[1]))
                self.assertEqual(code, 0)
                log = self.box.read("mylog.txt")
                self.assertEqual(log[:LOG_LINE_LENGTH], old)
                self.assert_log_lines(log[LOG_LINE_LENGTH:], [user_name(NAMES[1])])


class KilledRuns(FaultCase):
    """Runs killed with SIGKILL at random moments never leave part of a line."""

    RUNS = 200

    def spawn(self, node):
        return subprocess.Popen(command([f"/N{node}"]), cwd=self.box.dir, env=child_environment(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def test_killed_runs_leave_only_whole_lines(self):
        write(self.path("messages"), TEN_NODES)
        rng = random.Random(int(os.environ.get("KESTRIN_KILL_SEED", "53")))
        lock = open(self.path("mylog.txt"), "ab")
        self.addCleanup(lock.close)
        finished = killed = 0
        self.before = datetime.datetime.now().replace(microsecond=0)
        # Kills land anywhere from the start to a little past the usual end of
        # a run: 0-3 ms for a release build, longer for a sanitizer build.
        spans = []
        for _ in range(5):
            start = time.monotonic()
            self.assertEqual(self.spawn(0).wait(timeout=30), 0)
            spans.append(time.monotonic() - start)
        window = max(0.003, 1.5 * sorted(spans)[2])
        for i in range(self.RUNS):
            # Every third run finds the log locked by this process and is let
            # go at a random moment, so that kills land near the write too.
            locked = i % 3 == 0
            if locked:
                fcntl.lockf(lock, fcntl.LOCK_EX)
            child = self.spawn(rng.randrange(10))
            time.sleep(rng.uniform(0, window))
            if locked:
                fcntl.lockf(lock, fcntl.LOCK_UN)
                time.sleep(rng.uniform(0, window))
            child.send_signal(signal.SIGKILL)
            code = child.wait(timeout=30)
            self.assertIn(code, (0, -signal.SIGKILL))
            finished += code == 0
            killed += code != 0
            size = os.path.getsize(self.path("mylog.txt"))
            self.assertEqual(size % LOG_LINE_LENGTH, 0, f"run {i}: part of a line left behind")
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        log = self.box.read("mylog.txt")
        # A run killed after its write but before its exit has landed its line too.
        self.assertGreaterEqual(len(log) // LOG_LINE_LENGTH, len(spans) + finished)
        for n in range(0, len(log), LOG_LINE_LENGTH):
            line = log[n:n + LOG_LINE_LENGTH]
            self.assertRegex(line, b"^" + ANY_LINE.pattern + b"$")
            self.assert_clock(line[32:51])
        print(f"\n{self.RUNS} runs killed at random within {window * 1000:.1f} ms: "
              f"{finished} finished, {killed} killed, {len(log) // LOG_LINE_LENGTH} whole lines",
              file=sys.stderr)


def old_line(n):
    """A log line of an earlier run for user n."""
    return user_name(NAMES[n]) + b" 23:59:59 12-31-1999\r\n"


class PowerCutDamage(KestrinTestCase):
    """What a power cut leaves at a log's end, as the next run finds it."""

    def test_the_next_line_lands_on_the_grid(self):
        lines = b"".join(old_line(n % 10) for n in range(77))  # 4081 bytes
        note = b"sysop: rotated on monday\n"  # 25 bytes, after a log line
        cases = [
            # (what, the log as the cut left it, the bytes of it that stay)
            ("a zero-filled slot", lines[:3 * 53] + b"\0" * 53, lines[:3 * 53]),
            ("torn at 4096", lines + old_line(4)[:15], lines),
            ("torn at 8192", lines * 2 + old_line(4)[:30], lines * 2),
            ("torn at 4096, then zeros", lines + old_line(4)[:15] + b"\0" * 38, lines),
            # Whatever else a log ends in stays as it is.
            ("ends in a partial line off a page end", lines + old_line(4)[:14],
             lines + old_line(4)[:14]),
            ("zero bytes only", b"\0" * 53, b"\0" * 53),
            ("two zero-filled slots", lines[:3 * 53] + b"\0" * 106, lines[:3 * 53] + b"\0" * 106),
            ("a note written by echo, ending at 8192", b"xxx\r\n" + lines * 2 + note,
             b"xxx\r\n" + lines * 2 + note),
        ]
        self.box.write("messages", TEN_NODES)
        for what, log, kept in cases:
            with self.subTest(what):
                self.box.write("mylog.txt", log)
                code, out = self.run_timed()
                self.assertEqual(code, 0, out)
                after = self.box.read("mylog.txt")
                self.assertEqual(after[:len(kept)], kept)
                self.assertEqual(len(after), len(kept) + LOG_LINE_LENGTH)
                line = after[len(kept):]
                self.assertEqual(line[:32], user_name(NAMES[1]) + b" ")
                self.assert_clock(line[32:51])
                self.assertEqual(line[51:], b"\r\n")

    def test_a_tar_archive_named_as_the_log_keeps_its_end_blocks(self):
        text = b"first line\r\nlast line of a DOS text file\r\n"
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as archive:
            entry = tarfile.TarInfo("readme.txt")
            entry.size = len(text)
            archive.addfile(entry, io.BytesIO(text))
        before = buffer.getvalue()
        self.assertEqual(len(before), 10240)  # a record: padding and end blocks are zeros
        self.box.write("messages", TEN_NODES)
        self.box.write("backup.tar", before)
        code, out = self.run_timed("/N3", "/OBACKUP.TAR")
        self.assertEqual(code, 0, out)
        after = self.box.read("backup.tar")
        self.assertEqual(after[:len(before)], before)
        self.assertEqual(len(after), len(before) + LOG_LINE_LENGTH)
        self.assertEqual(after[len(before):len(before) + 32], user_name(NAMES[3]) + b" ")
        # DOS appended after the end blocks too: the archive still reads.
        with tarfile.open(self.box.path("backup.tar")) as archive:
            self.assertEqual(archive.getnames(), ["readme.txt"])
            self.assertEqual(archive.extractfile("readme.txt").read(), text)

    @unittest.skipIf(under_runner(), "traces the POSIX host's system calls")
    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    @unittest.skipUnless(HAS_PROC, "needs /proc: strace names each descriptor's file from it")
    def test_the_line_is_on_the_disk_before_the_close(self):
        self.box.write("messages", TEN_NODES)
        self.box.write("mylog.txt", old_line(2))
        trace = self.box.path("trace")
        env = child_environment()
        # The leak checker of a sanitizer build cannot run under a tracer.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        done = subprocess.run(["strace", "-qq", "-y", "-o", trace, "-e",
                               "trace=write,fdatasync,fsync,close"] + command([]),
                              cwd=self.box.dir, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, check=False)
        self.assertEqual(done.returncode, 0, done.stdout)
        with open(trace, encoding="utf-8") as f:
            calls = [re.sub(r"<[^>]*mylog\.txt>", "<log>", call) for call in f.read().splitlines()
                     if "mylog.txt>" in call]
        self.assertEqual([call.split("(")[0] for call in calls], ["write", "fdatasync", "close"],
                         calls)
        self.assertRegex(calls[0], r", 53\) += 53$")
        self.assertRegex(calls[1], r"= 0$")


    @unittest.skipIf(under_runner(), "traces the POSIX host's system calls")
    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_a_close_that_fails_after_the_flush_leaves_the_line_logged(self):
        self.box.write("messages", TEN_NODES)
        env = child_environment()
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        trace = self.box.path("trace")

        def traced(*inject):
            done = subprocess.run(["strace", "-qq", "-y", "-o", trace, "-e", "trace=close",
                                   *inject] + command([]),
                                  cwd=self.box.dir, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, check=False)
            with open(trace, encoding="utf-8") as f:
                closes = [call for call in f.read().splitlines() if call.startswith("close(")]
            return done.returncode, closes

        self.box.write("mylog.txt", old_line(2))
        code, closes = traced()
        self.assertEqual(code, 0)
        # The log's close is the one to fail, after its flush has succeeded.
        nth = 1 + next(i for i, call in enumerate(closes) if "mylog.txt>" in call)
        for error in ("EIO", "ENOSPC"):
            with self.subTest(error):
                self.box.write("mylog.txt", old_line(2))
                code, closes = traced("-e", f"inject=close:error={error}:when={nth}")
                self.assertRegex(closes[nth - 1], r"mylog\.txt>\) += -1 .*\(INJECTED\)$")
                self.assertEqual(code, 0, "the line is on the disk: it is logged")
                log = self.box.read("mylog.txt")
                self.assertEqual(log[:LOG_LINE_LENGTH], old_line(2))
                self.assertEqual(len(log), 2 * LOG_LINE_LENGTH)
                self.assertEqual(log[LOG_LINE_LENGTH:][:32], user_name(NAMES[1]) + b" ")

if __name__ == "__main__":
    unittest.main()
