"""Many nodes log to one file at the same moment: 200 runs of the built kestrin,
20 on each of the nodes 0 to 9, are held at a barrier and let go together.
Every line must land whole, none may overwrite another, and every run ends
normally with its own result line."""

import collections
import datetime
import os
import re
import sys
import time
import unittest

from kestrin_e2e import (CLOCK, LOG_LINE_LENGTH, NAME_LENGTH, KestrinTestCase, child_environment,
                         command, message_file, settings_lines, under_runner, user_name)

NODES = 10
RUNS_PER_NODE = 20
NAMES = [f"Caller on node {n}" for n in range(NODES)]

# Each run goes to its directory ($1), says it is ready on fd 4, then blocks
# opening the barrier FIFO ($0) for reading until the test opens it for
# writing, which lets every reader go at once.
BARRIER = 'cd "$1" || exit 99; printf x >&4; exec 4>&- 3<"$0"; shift; exec 3<&- "$@"'


@unittest.skipIf(under_runner(), "200 processes at once: the native build only")
class ManyNodesAtOnce(KestrinTestCase):

    def spawn(self, node, barrier, ready, out_path):
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
            (os.POSIX_SPAWN_DUP2, ready, 4),
        ]
        argv = ["sh", "-c", BARRIER, barrier, self.box.dir, *command([f"/N{node}"])]
        return os.posix_spawn("/bin/sh", argv, child_environment(), file_actions=actions)

    def wait_until_all_at_barrier(self, pids, ready_read):
        got = b""
        while len(got) < len(pids):
            chunk = os.read(ready_read, len(pids) - len(got))
            self.assertTrue(chunk, "a run ended before the barrier")
            got += chunk
        # Each one is on its way into open(): wait until the kernel shows it
        # waiting there for a writer, or a little while where it does not tell.
        deadline = time.monotonic() + 10
        for pid in pids:
            while time.monotonic() < deadline:
                try:
                    with open(f"/proc/{pid}/wchan") as f:
                        if "partner" in f.read():
                            break
                except OSError:
                    break
                time.sleep(0.001)
        time.sleep(0.05)

    def test_two_hundred_runs_on_ten_nodes_keep_every_line(self):
        self.box.write("messages", message_file(NAMES))
        barrier = self.box.path("barrier")
        os.mkfifo(barrier)
        out_dir = os.path.join(self.box.dir, "out")
        os.mkdir(out_dir)
        ready_read, ready_write = os.pipe()
        self.before = datetime.datetime.now().replace(microsecond=0)
        runs = {}  # pid -> (node, stdout file)
        try:
            for i in range(NODES * RUNS_PER_NODE):
                node = i % NODES
                out_path = os.path.join(out_dir, str(i))
                runs[self.spawn(node, barrier, ready_write, out_path)] = (node, out_path)
        finally:
            os.close(ready_write)
        try:
            self.wait_until_all_at_barrier(list(runs), ready_read)
        finally:
            os.close(ready_read)

        # Opening for writing releases every reader; closing lets their open end.
        release = os.open(barrier, os.O_WRONLY)
        released = time.monotonic()
        os.close(release)
        statuses, seconds = {}, {}
        while len(statuses) < len(runs):
            pid, status = os.waitpid(-1, 0)
            seconds[pid] = time.monotonic() - released
            statuses[pid] = os.waitstatus_to_exitcode(status)
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        total = max(seconds.values())

        self.assertEqual(sorted(statuses.values()), [0] * len(runs))
        for pid, (node, out_path) in runs.items():
            with open(out_path, "rb") as f:
                self.assert_result_line(f.read(), settings_lines(node=node),
                                        user_name(NAMES[node]))
        log = self.box.read("mylog.txt")
        self.assertEqual(len(log), LOG_LINE_LENGTH * len(runs))
        line = re.compile(b"(.{%d}) (%s)\r\n" % (NAME_LENGTH, CLOCK), re.DOTALL)
        per_name = collections.Counter()
        for n in range(0, len(log), LOG_LINE_LENGTH):
            match = line.fullmatch(log[n:n + LOG_LINE_LENGTH])
            self.assertIsNotNone(match, log[n:n + LOG_LINE_LENGTH])
            self.assert_clock(match.group(2))
            per_name[match.group(1)] += 1
        self.assertEqual(per_name, {user_name(name): RUNS_PER_NODE for name in NAMES})
        print(f"\n{len(runs)} runs released at once on {NODES} nodes: all {len(log) // 53} "
              f"lines whole, last run done {total:.3f} s after the release, "
              f"fastest {min(seconds.values()):.3f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
