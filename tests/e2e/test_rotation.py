"""The shipped logrotate configuration (examples/logrotate), run by Debian's
real logrotate while many nodes log: no line is lost, doubled or torn.

The nodes run as two unprivileged users of one group, in a setgid board
folder, with umask 002, as the README sets a board up. The test needs root
(setpriv, and logrotate's `su`) and logrotate; it skips without them.
"""

import collections
import grp
import gzip
import os
import re
import shutil
import subprocess
import time
import unittest

from kestrin_e2e import (CLOCK, LOG_LINE_LENGTH, KestrinTestCase, free_ids, shared_command,
                         under_runner)

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EXAMPLE = os.path.join(TOP, "examples", "logrotate")
LOGROTATE = shutil.which("logrotate") or "/usr/sbin/logrotate"

WORKERS = 64
ROTATIONS = 10
# A rotation comes every SECONDS / ROTATIONS at the soonest, and only once
# the log holds LINES lines, so that each file is rotated amid the logging of
# every worker however slow the machine is; the last file is given as many
# before the nodes stop. A machine that logs fewer in PATIENCE seconds fails.
SECONDS = 20
LINES = 2 * WORKERS
PATIENCE = 200
# A node that waits for the lock longer than the program's 10 s ends with
# this status and writes nothing: on a loaded machine whose disk is slow to
# sync the log, 64 nodes in the lock's queue can take that long.
LOCK_BUSY = 70
# The nodes' group: logrotate takes it by name, so it must be one that exists
# (Debian's base system has "users"). The nodes' users need no entry: two
# numbers that no user or group here has.
GROUP_NAME = "users"
USERS = free_ids(2)


def group_id():
    try:
        return grp.getgrnam(GROUP_NAME).gr_gid
    except KeyError:
        return None


# A whole log line of a worker's run: its 11-character name, padded to 31.
LINE = re.compile(rb"(w\d\d r\d{6}) {20} " + CLOCK + rb"\r\n")

# One node's user, logging back to back until the stop file appears: each run
# takes a name of its own from record 0 of its own message file, and its
# status goes to the worker's status file, with the number of rotations done
# (the file ROTATED) before it started and after it ended.
WORKER = r"""
umask 002
w=$1; shift
i=0
while [ ! -e stop ]; do
  i=$((i + 1))
  read rotated <ROTATED
  name=$(printf 'w%s r%06d' "$w" "$i")
  printf '%-128s' "$name" >"W$w.DAT"
  "$@" /N0 "/MW$w.DAT" /OCALLERS.LOG </dev/null >/dev/null
  status=$?
  read ended <ROTATED
  echo "$name $status $rotated $ended" >>"S$w"
done
"""


def write_rotated(board, count):
    """Tells the workers that `count` rotations are done: ROTATED, replaced
    whole, so that no worker reads half of it."""
    path = os.path.join(board, "ROTATED")
    with open(path + ".new", "w", encoding="ascii") as f:
        f.write(f"{count}\n")
    os.chmod(path + ".new", 0o644)
    os.replace(path + ".new", path)


def last_rotated(status_file):
    """The rotations done before the last run of a worker's status file began,
    or -1 before its first run ended. A line still being written is not yet
    one."""
    try:
        with open(status_file, "rb") as f:
            f.seek(max(0, os.fstat(f.fileno()).st_size - 64))
            data = f.read()
    except FileNotFoundError:
        return -1
    lines = data[:data.rfind(b"\n") + 1].splitlines()
    return int(lines[-1].split()[3]) if lines else -1


def configuration(log):
    """The shipped configuration for `log`, with the test's group."""
    with open(EXAMPLE, encoding="utf-8") as f:
        text = f.read()
    text = text.replace("/srv/bbs/BBS/callers.log", log)
    return re.sub(r"\bbbs\b", GROUP_NAME, text)


@unittest.skipIf(under_runner(), "logrotate on the POSIX build's log")
@unittest.skipUnless(os.geteuid() == 0, "needs root: setpriv to the nodes' users, logrotate's su")
@unittest.skipUnless(os.access(LOGROTATE, os.X_OK), "needs logrotate")
@unittest.skipIf(group_id() is None, f"needs the group {GROUP_NAME}")
class RotationTest(KestrinTestCase):

    OTHER_USERS = True

    def wait_until_ready(self, board, rotated, started):
        """Waits until the log in `board` holds LINES lines and each worker has
        ended a run that started after the last of `rotated` rotations, failing
        PATIENCE seconds after `started`. The next rotation compresses and
        removes the file that the last one renamed: a run that opened the log
        before that rename must have written its line by then. (The shipped
        configuration keeps that file for a rotation period, a week, where a
        run takes at most the 10 s of its lock wait; a loaded machine can keep
        a run that long, longer than the test's period.)"""
        while True:
            try:
                lines = os.stat(os.path.join(board, "callers.log")).st_size // LOG_LINE_LENGTH
            except FileNotFoundError:
                lines = 0
            behind = [w for w in range(WORKERS)
                      if last_rotated(os.path.join(board, f"S{w:02d}")) < rotated]
            if lines >= LINES and not behind:
                return
            self.assertLess(time.monotonic() - started, PATIENCE,
                            f"since the last rotation the nodes logged {lines} lines of {LINES}; "
                            f"{len(behind)} workers are still in a run from before it")
            time.sleep(0.01)

    def test_rotation_by_rename_keeps_every_line_once_and_whole(self):
        group = group_id()
        board = self.box.path("board")
        os.mkdir(board)
        os.chown(board, 0, group)
        os.chmod(board, 0o2775)
        log = os.path.join(board, "callers.log")
        conf = self.box.path("logrotate.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(configuration(log))
        rotate = [LOGROTATE, "--force", "--state", self.box.path("logrotate.state"), conf]

        write_rotated(board, 0)
        workers = []
        for w in range(WORKERS):
            user = USERS[w % len(USERS)]
            workers.append(subprocess.Popen(
                ["setpriv", f"--reuid={user}", f"--regid={user}", f"--groups={group}",
                 "sh", "-c", WORKER, "sh", f"{w:02d}", *shared_command([])],
                cwd=board, stdin=subprocess.DEVNULL))
        self.addCleanup(lambda: [w.kill() for w in workers if w.poll() is None])
        started = time.monotonic()
        for n in range(ROTATIONS):
            time.sleep(max(0, started + (n + 1) * SECONDS / ROTATIONS - time.monotonic()))
            self.wait_until_ready(board, n, started)
            done = subprocess.run(rotate, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(done.returncode, 0, done.stdout)
            write_rotated(board, n + 1)
        self.wait_until_ready(board, ROTATIONS, started)
        open(os.path.join(board, "stop"), "w").close()
        for w in workers:
            self.assertEqual(w.wait(timeout=60), 0)
        seconds = time.monotonic() - started

        statuses = {}
        across = 0  # runs during which the log was rotated
        for w in range(WORKERS):
            with open(os.path.join(board, f"S{w:02d}"), encoding="ascii") as f:
                for line in f:
                    worker, run, status, began, ended = line.split()
                    statuses[f"{worker} {run}"] = int(status)
                    across += began != ended
        logged = [name for name, status in statuses.items() if status == 0]

        files = sorted(n for n in os.listdir(board) if n.startswith("callers.log"))
        self.assertEqual(len(files), ROTATIONS + 1, files)
        found = {}
        torn = []  # (file, offset) of the 53 bytes at a line's place that are no whole line
        for name in files:
            path = os.path.join(board, name)
            opener = gzip.open if name.endswith(".gz") else open
            with opener(path, "rb") as f:
                data = f.read()
            for match in LINE.finditer(data):
                found.setdefault(match.group(1).decode(), []).append(name)
            torn += [(name, start) for start in range(0, len(data), LOG_LINE_LENGTH)
                     if not LINE.fullmatch(data[start:start + LOG_LINE_LENGTH])]
        lost = set(logged) - set(found)
        doubled = {n: where for n, where in found.items() if len(where) > 1}
        failed = {n: s for n, s in statuses.items() if s not in (0, LOCK_BUSY)}
        self.assertEqual((len(lost), len(doubled), len(torn), len(failed)), (0, 0, 0, 0),
                         f"of {len(logged)} lines of runs with status 0: lost, in two places; "
                         f"places without a whole line; runs that failed: {sorted(lost)[:3]} {list(doubled)[:3]} "
                         f"{torn[:3]} {list(failed.items())[:3]}")
        self.assertEqual(set(found) - set(logged), set(), "lines of runs that did not end with 0")
        # The figures, for the record (python3 -m unittest -v shows them).
        per_file = collections.Counter(where[0] for where in found.values())
        busy = sum(1 for s in statuses.values() if s == LOCK_BUSY)
        print(f"\n{len(statuses)} runs by {WORKERS} workers in {seconds:.1f} s, "
              f"{ROTATIONS} rotations, {across} of the runs across one: {len(logged)} with "
              f"status 0, {busy} gave up on the busy lock, each line once in "
              f"{len(files)} files: " + ", ".join(f"{n} {per_file[n]}" for n in files))


if __name__ == "__main__":
    unittest.main()
