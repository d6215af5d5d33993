"""The wait for a locked log on file systems whose lock calls behave unlike a
local disk's.

On a FUSE file system that keeps its own locks (kestrin_lock_fs, the one
network and cluster file systems stand for), a lock that must wait holds the
request in the kernel until the holder lets go, and no signal but SIGKILL ends
that wait: the run waits there by trying again. A 9p client may end the
kernel's wait without the lock and without an error: the run goes on trying.
Either way the wait is bounded, the release lets the run log, and an alarm of
the caller's during the wait acts after it.
"""

import datetime
import errno
import os
import platform
import shutil
import signal
import subprocess
import sys
import time
import unittest

from kestrin_e2e import (LOG_LINE_LENGTH, KestrinTestCase, child_environment, command,
                         settings_lines, under_runner, user_name)
from test_faults import (AT_OPEN_LOG, F_OFD_SETLKW, F_SETLKW, FCNTL_CALL, NAMES,
                         TEN_NODES, hold_lock, installs_filter, lock_refusing_filter, report)


class LockWaitCase(KestrinTestCase):
    """A log and a message file in `self.folder`, and runs of kestrin there."""

    OLD_LOG = user_name(NAMES[5]) + b" 12:00:00 06-01-2026\r\n"

    def setUp(self):
        super().setUp()
        self.folder = self.box.dir

    def put_files(self):
        for name, data in (("messages", TEN_NODES), ("mylog.txt", self.OLD_LOG)):
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)

    def hold_lock(self, seconds):
        """Another process that holds the log's lock for `seconds`."""
        return hold_lock(self, os.path.join(self.folder, "mylog.txt"), seconds)

    def start(self, **popen):
        self.before = self.before or datetime.datetime.now().replace(microsecond=0)
        run = subprocess.Popen(command([]), cwd=self.folder, env=child_environment(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, **popen)
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        return run

    def finish(self, run, since):
        """(exit status, stdout, seconds from `since` to the end) of `run`."""
        out = run.stdout.read()
        code = run.wait(timeout=30)
        run.stdout.close()
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        return code, out, time.monotonic() - since

    def log(self):
        with open(os.path.join(self.folder, "mylog.txt"), "rb") as f:
            return f.read()


def lock_fs_mount_problem():
    """Why kestrin_lock_fs cannot be mounted here, or None."""
    if not os.environ.get("KESTRIN_LOCK_FS"):
        return "kestrin_lock_fs was not built (no libfuse3 development files)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if os.geteuid() != 0 and not shutil.which("fusermount3"):
        return "needs root or fusermount3 to mount a FUSE file system"
    return None


@unittest.skipIf(under_runner(), "lock waits of the POSIX host")
class LockWaitOnFuse(LockWaitCase):

    def setUp(self):
        super().setUp()
        problem = lock_fs_mount_problem()
        if problem:
            self.skipTest(problem)
        backing = self.box.path("backing")
        self.folder = self.box.path("mounted")
        os.mkdir(backing)
        os.mkdir(self.folder)
        server = subprocess.Popen([os.environ["KESTRIN_LOCK_FS"], backing, self.folder],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.ismount(self.folder):
            if server.poll() is not None:
                self.skipTest("FUSE cannot be mounted here: " +
                              server.stderr.read().decode(errors="replace").strip())
            self.assertLess(time.monotonic(), deadline, "kestrin_lock_fs never mounted")
            time.sleep(0.01)
        self.addCleanup(self.unmount, server)
        self.put_files()

    def unmount(self, server):
        # A mount namespace that another program made meanwhile holds a copy
        # of the mount, which keeps the file system's connection (and so its
        # server) alive until that namespace goes: the server is told to end.
        unmount = (["fusermount3", "-u"] if os.geteuid() != 0 else ["umount"]) + [self.folder]
        subprocess.run(unmount, check=False)
        server.terminate()
        server.wait(10)
        server.stderr.close()

    def test_lock_held_past_ten_seconds_is_permission_denied(self):
        # The kernel's wait would end only at the release, two seconds late.
        # The caller's alarm, sent at 1 s, acts once the wait is over.
        self.hold_lock(12)
        start = time.monotonic()
        plain = self.start()
        alarmed = self.start(stderr=subprocess.DEVNULL)
        time.sleep(1)
        alarmed.send_signal(signal.SIGALRM)
        code, _, seconds = self.finish(alarmed, start)
        self.assertEqual(code, -signal.SIGALRM)
        self.assertGreaterEqual(seconds, 9.9)
        code, out, seconds = self.finish(plain, start)
        self.assertEqual(out, settings_lines() + report(b"Permission denied", AT_OPEN_LOG))
        self.assertEqual(code, 70)
        self.assertGreaterEqual(seconds, 9.9)
        self.assertLess(seconds, 11.5)
        self.assertEqual(self.log(), self.OLD_LOG)
        print(f"\nFUSE log locked elsewhere for 12 s: gave up after {seconds:.2f} s",
              file=sys.stderr)

    def test_release_lets_the_waiting_run_log(self):
        holder = self.hold_lock(1.5)
        start = time.monotonic()
        plain = self.start()
        alarmed = self.start(stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        alarmed.send_signal(signal.SIGALRM)
        # The alarm acts as soon as its run has the lock, before it writes.
        code, _, seconds = self.finish(alarmed, start)
        self.assertEqual(code, -signal.SIGALRM)
        self.assertGreater(seconds, 1.4)
        code, out, seconds = self.finish(plain, start)
        self.assertEqual(code, 0, out)
        self.assertGreater(seconds, 1.4)
        self.assert_result_line(out, settings_lines(), user_name(NAMES[1]))
        self.assertEqual(holder.wait(timeout=5), 0)
        log = self.log()
        self.assertEqual(log[:LOG_LINE_LENGTH], self.OLD_LOG)
        self.assert_log_lines(log[LOG_LINE_LENGTH:], [user_name(NAMES[1])])


@unittest.skipIf(under_runner(), "lock waits of the POSIX host")
@unittest.skipUnless(platform.machine() in FCNTL_CALL, "a seccomp filter for this machine")
class KernelWaitWithoutTheLock(LockWaitCase):
    """The kernel's wait ends without the lock, its error that of a lock
    held elsewhere, as a 9p client's may: a seccomp filter fails every
    waiting lock call so."""

    def test_the_run_tries_again_until_the_release(self):
        self.put_files()
        self.hold_lock(1.5)
        start = time.monotonic()
        runs = [self.start(preexec_fn=installs_filter(
                    lock_refusing_filter(error, commands=(F_SETLKW, F_OFD_SETLKW))))
                for error in (errno.EAGAIN, errno.EACCES)]
        for run in runs:
            code, out, seconds = self.finish(run, start)
            self.assertNotEqual(code, 99, "the seccomp filter could not be installed")
            self.assertEqual(code, 0, out)
            self.assertGreater(seconds, 1.4)
            self.assert_result_line(out, settings_lines(), user_name(NAMES[1]))
        log = self.log()
        self.assertEqual(log[:LOG_LINE_LENGTH], self.OLD_LOG)
        self.assert_log_lines(log[LOG_LINE_LENGTH:], [user_name(NAMES[1])] * 2)


if __name__ == "__main__":
    unittest.main()
