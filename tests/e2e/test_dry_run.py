"""The dry run against the real run: --explain ends with the status that a
real run in a copy of the same directory ends with, tells why, and warns of
the mistakes that sysops make most; and the program's own -- options."""

import fcntl
import os
import shutil
import subprocess
import termios
import time
import unittest

from kestrin_e2e import (KestrinTestCase, Sandbox, child_environment, command, message_file,
                         pseudo_terminal, record, under_runner)

NAMES = ["SYSOP"] + [f"Caller {i}" for i in range(1, 10)]
NODES = message_file(NAMES)


def snapshot(box):
    """Every entry below the sandbox: a file's bytes, a link's target, and
    each entry's modification time and mode."""
    found = {}
    for root, dirs, files in os.walk(box.dir):
        for name in dirs + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            if os.path.islink(path):
                data = os.readlink(path)
            else:
                data = box.read(os.path.relpath(path, box.dir)) if name in files else None
            found[os.path.relpath(path, box.dir)] = (data, info.st_mtime_ns, info.st_mode)
    return found


def hold_lock(path):
    """Another process that holds a POSIX record lock on the whole of `path`
    until the returned function lets it go; and that process's number."""
    holder = subprocess.Popen(
        ["python3", "-c", "import fcntl, sys\n"
         "f = open(sys.argv[1], 'r+b'); fcntl.lockf(f, fcntl.LOCK_EX)\n"
         "print('held', flush=True); sys.stdin.read()", path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"held\n"

    def release():
        holder.stdin.close()
        holder.wait(10)
    return holder.pid, release


def wait_for_raw(fd, seconds=10):
    """Waits until the terminal of `fd` reads keys one at a time (the run has
    set it raw), so that what is typed next reaches the run's reads."""
    deadline = time.monotonic() + seconds
    while termios.tcgetattr(fd)[3] & termios.ICANON:
        if time.monotonic() > deadline:
            raise AssertionError("the run never set the terminal raw")
        time.sleep(0.01)


def run_on(box, args, env=None, how="plain", line=None, keys=b""):
    """Runs kestrin in `box` and returns (status, stdout). `how`: "plain"
    (standard input from /dev/null), "no terminal" (a new session, without a
    controlling terminal), "terminal" (a new pseudo-terminal as controlling
    terminal and standard streams; `keys` are typed once the run has set it
    raw). `line`: a pseudo-terminal pair (master, slave) that stands for a
    serial line, on whose master `keys` are typed once the run has set it raw."""
    full = command(args)
    environment = child_environment(env)
    if how == "terminal":
        master, slave = pseudo_terminal()
        try:
            process = subprocess.Popen(
                full, cwd=box.dir, env=environment, stdin=slave, stdout=slave, stderr=slave,
                start_new_session=True, preexec_fn=lambda: fcntl.ioctl(1, termios.TIOCSCTTY, 0))
            if keys and "--explain" not in args:
                wait_for_raw(slave)
                os.write(master, keys)
            status = process.wait(20)
            output = b""
            os.set_blocking(master, False)
            try:
                while chunk := os.read(master, 65536):
                    output += chunk
            except (BlockingIOError, OSError):
                pass
            return status, output
        finally:
            os.close(master)
            os.close(slave)
    process = subprocess.Popen(full, cwd=box.dir, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, start_new_session=how == "no terminal")
    if line is not None and keys and "--explain" not in args:
        wait_for_raw(line[1])
        os.write(line[0], keys)
    stdout, _ = process.communicate(timeout=20)
    return process.returncode, stdout


def twin_of(box):
    """A copy of the sandbox, links kept as links."""
    twin = Sandbox()
    shutil.rmtree(twin.dir)
    shutil.copytree(box.dir, twin.dir, symlinks=True)
    return twin


@unittest.skipIf(under_runner(), "the POSIX host's devices, links and attributes")
class DryRunMatchesTheRunTest(KestrinTestCase):

    def setUp(self):
        super().setUp()
        self.box.write("messages", NODES)
        self.line = pseudo_terminal()
        self.addCleanup(lambda: [os.close(fd) for fd in self.line])
        self.other = pseudo_terminal()
        self.addCleanup(lambda: [os.close(fd) for fd in self.other])

    def compare(self, args, status, told, env=None, how="plain", line=None, keys=b"",
                prepare=None):
        """--explain in the sandbox and a real run in its copy end with `status`;
        the explanation says `told`; the dry run changes nothing."""
        twin = twin_of(self.box)
        self.addCleanup(twin.remove)
        undo = []
        for box in (self.box, twin):
            if prepare:
                undo.append(prepare(box))
        try:
            before = snapshot(self.box)
            explained, out = run_on(self.box, ["--explain"] + args, env, how, line)
            self.assertEqual(snapshot(self.box), before, out)
            ran, _ = run_on(twin, args, env, how, line, keys)
        finally:
            for step in undo:
                if step:
                    step()
        text = self.told = out.decode("latin-1")
        self.assertEqual((explained, ran), (status, status), text)
        self.assertIn(f"\nExit status {status}: ", text)
        self.assertIn(told, text)

    def test_devices_names_links_and_attributes(self):
        line = os.ttyname(self.line[1])
        records = b"k" * 256  # node 1 reads two records
        def dangling(box):
            os.symlink("nowhere", box.path("dlog"))
            return lambda: os.remove(box.path("dlog"))

        def subdir(box):
            os.mkdir(box.path("sub"))
            return lambda: os.rmdir(box.path("sub"))
        cases = [
            (["/MKYBD:"], 68, "this run has none", {}, "no terminal"),
            (["/OCOM1:"], 68, "not there, or is not a terminal (KESTRIN_COM1=/nonexistent)",
             {"KESTRIN_COM1": "/nonexistent"}, "plain"),
            (["/MCOM1:"], 68, "not there", {"KESTRIN_COM1": "/nonexistent"}, "plain"),
            (["/OCOM1:"], 68, "not there", {"KESTRIN_COM1": self.box.path("messages")}, "plain"),
            (["/OCOM1:"], 68, "not there", {"KESTRIN_COM1": "/dev/null"}, "plain"),
            (["/OCOM1:12345"], 64, "cannot take these options", {"KESTRIN_COM1": line}, "plain"),
            (["/OCOM1:9600,X"], 64, "", {"KESTRIN_COM1": line}, "plain"),
            (["/OCOM1:9600"], 0, "a device: the run would use it", {"KESTRIN_COM1": line}, "plain"),
            (["/ONUL"], 0, "host file /dev/null (a device)", {}, "plain"),
            (["/OCON"], 0, "host file /dev/tty (a device)", {}, "terminal"),
            (["/OCON"], 75, "", {}, "no terminal"),
            (["/N2", "/OSUB\\ "], 75, "no file to open or to create", {}, "plain", subdir),
            (["/N1", "/OC:"], 75, "no file to open or to create", {}, "plain"),
            (["/Odlog"], 53, "a symbolic link that leads nowhere", {}, "plain", dangling),
        ]
        for args, status, told, env, how, *prepare in cases:
            with self.subTest(args=args, env=env, how=how):
                self.compare(args, status, told, env, how, prepare=prepare[0] if prepare else None)
        # The dry run reads nothing from a terminal or a line; the real run reads
        # the two records that node 1 needs from it.
        reading = [
            (["/MKYBD:"], {}, "terminal", None),
            (["/MCON"], {}, "terminal", None),
            (["/MCOM1:9600"], {"KESTRIN_COM1": line}, "plain", self.line),
            (["/MC:" + os.ttyname(self.other[1]).replace("/", "\\")], {}, "plain", self.other),
        ]
        for args, env, how, pair in reading:
            with self.subTest(args=args, how=how):
                self.compare(args, 0, "User name of node 1", env, how, pair, records)

    @unittest.skipUnless(os.geteuid() == 0, "needs root: chattr +a and +i")
    def test_an_append_only_or_immutable_log(self):
        self.box.write("mylog.txt", b"old\r\n")
        for flag in ("a", "i"):
            def prepare(box, flag=flag):
                done = subprocess.run(["chattr", "+" + flag, box.path("mylog.txt")],
                                      stderr=subprocess.DEVNULL, check=False)
                if done.returncode != 0:
                    self.skipTest("the file system has no append-only or immutable files")
                return lambda: subprocess.run(["chattr", "-" + flag, box.path("mylog.txt")],
                                              check=True)
            with self.subTest(flag=flag):
                self.compare([], 75, "append-only or immutable", prepare=prepare)
        self.assertEqual(self.box.read("mylog.txt"), b"old\r\n")

    def test_a_lock_held_now(self):
        self.box.write("mylog.txt", b"")

        holders = []

        def prepare(box):
            pid, release = hold_lock(box.path("mylog.txt"))
            holders.append(pid)
            return release
        self.compare([], 70, "now: a run now would wait up to 10 s and end with 70 if it stays "
                     "locked", prepare=prepare)
        self.assertIn(f"locked by process {holders[0]} now", self.told)


class OptionsTest(KestrinTestCase):

    def test_an_argument_that_begins_with_two_dashes_is_never_tail_text(self):
        self.box.write("messages", NODES)
        self.box.write("mylog.txt", b"old\r\n")
        cases = [
            (["--explian", "/N3"], "--explian"),
            (["/N3", "--explain"], "--explain must come first"),
            (["--explain", "/N3", "--explain"], "--explain must come first"),
            (["--verison"], "--verison"),
            (["--explain", "/N3", "--quiet"], "--quiet"),
            (["--"], "unknown option --"),
            (["/N3", "--"], "unknown option --"),
        ]
        before = snapshot(self.box)
        for args, named in cases:
            with self.subTest(args):
                done = subprocess.run(command(args), cwd=self.box.dir, env=child_environment(),
                                      stdin=subprocess.DEVNULL, capture_output=True, check=False)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b"")
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(named, lines[0])
                self.assertIn("--help", lines[0])
                self.assertEqual(snapshot(self.box), before)
        for args, starts in ((["--help", "extra"], b"Usage: kestrin"),
                             (["--help", "--explain", "/N3"], b"Usage: kestrin"),
                             (["--version", "/N3"], b"kestrin ")):
            with self.subTest(args):
                status, stdout = self.box.run(*args)
                self.assertEqual(status, 0)
                self.assertTrue(stdout.startswith(starts), stdout)
                self.assertEqual(snapshot(self.box), before)


@unittest.skipIf(under_runner(), "the traps are shown with POSIX shell arguments")
class SysopMistakesTest(KestrinTestCase):

    def test_each_mistake_is_told_with_what_to_type_and_the_runs_status(self):
        text_file = b"".join(n.encode() + b" of the board\r\n" for n in NAMES)
        eighty = b"".join(record(n)[:80] for n in NAMES)
        marked = NODES[:300] + b"\x1a" + NODES[301:]
        seven = message_file(NAMES[:7])
        srv = os.path.realpath(self.box.path(".")) + "/srv"
        cases = [
            # (message file, arguments, environment, warning, status)
            (text_file, ["/N1"], {}, "records 0 and 1 hold line ends (CR or LF)", 62),
            (eighty, ["/N3"], {}, "the message file's 800 characters are not a whole number", 0),
            (marked, ["/N3"], {}, "record 2 holds the byte 0x1A at offset 300", 62),
            (marked, ["/N1"], {}, None, 0),
            (seven, ["/N7"], {}, "node 7 needs 8 records = 1,024 bytes; the file has 896:", 62),
            (NODES, ["/MD:\\X"], {"KESTRIN_DRIVE_C": srv},
             f"D: is not a drive: KESTRIN_DRIVE_D is not set; the drives are C: = {srv}.", 76),
            (NODES, ["/MD:X"], {"KESTRIN_DRIVE_C": srv}, "D: is not a drive", 68),
            (NODES, [], {"KESTRIN_DRIVE_C": srv + "/nope"},
             f"C: is {srv}/nope, which does not exist: make the folder, or set", 76),
            (NODES, ["/N2"], {"KESTRIN_DRIVE_CX": srv, "KESTRIN_DRIVE_c": srv},
             "the variable KESTRIN_DRIVE_CX names no drive:", 0),
            (NODES, ["/N2"], {"KESTRIN_DRIVE_c": srv}, "the variable KESTRIN_DRIVE_c names", 0),
            (NODES, ["-N3"], {}, "-N3 is no switch: switches begin with /, so the run", 0),
            (NODES, ["/N3", "-Mnodes.dat"], {}, "-MNODES.DAT is no switch", 0),
            (NODES, ["/M", "nodes.dat"], {}, "/M names no file: the name starts after the switch", 53),
            (NODES, ["/N1", "/O", "log.txt"], {}, "/O names no file", 75),
            (NODES, ["/N%1"], {}, "%1 is a batch file's parameter", 13),
            (NODES, ["/M%BBS%\\NODES.DAT"], {}, "%BBS% is a batch file's parameter", 76),
            (NODES, ['/M"C:\\BBS\\NODES.DAT"'], {}, 'the name "C:\\BBS\\NODES.DAT" holds its double', 64),
            (NODES, ["/N", "/MMESSAGES"], {}, "no digit after /N: that is node 0", 0),
            (NODES, ["/N", "3"], {}, "no digit after /N: /N 3 is node 0", 0),
            (NODES, ["/N10"], {}, "/N10 is node 1: only the one character after /N counts;", 0),
        ]
        for data, args, env, warning, status in cases:
            with self.subTest(args=args, env=env, warning=warning):
                self.box.write("messages", data)
                os.makedirs(self.box.path("srv"), exist_ok=True)
                twin = twin_of(self.box)
                self.addCleanup(twin.remove)
                explained, out = self.box.run("--explain", *args, env=env)
                ran, _ = twin.run(*args, env=env)
                text = out.decode("latin-1")
                warnings = [l for l in text.splitlines() if l.startswith("Warning: ")]
                self.assertEqual((explained, ran), (status, status), text)
                if warning is None:
                    self.assertEqual(warnings, [], text)
                else:
                    self.assertTrue(any(warning in w for w in warnings), text)
                self.assertTrue(all(len(l) <= 100 for l in text.splitlines()), text)

    def test_the_message_files_shape_and_the_nodes_record(self):
        self.box.write("messages", NODES[:1000])
        status, out = self.box.run("--explain", "/N3")
        self.assertEqual(status, 0)
        self.assertIn("  1,000 characters: 7 whole records of 128, and 104 over\n"
                      "  node 3's record starts at offset 384; the name is its first 31 characters\n"
                      'User name of node 3: "Caller 3                       "\n', out.decode())


if __name__ == "__main__":
    unittest.main()
