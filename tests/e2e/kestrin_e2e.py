"""Shared helpers for the end-to-end tests of the built kestrin binary.

KESTRIN_BIN names the binary; KESTRIN_RUNNER, when set, is put in front of
the command (for example "wine" for a Windows build, "qemu-aarch64" for an
arm64 build). Every run happens in a
fresh temporary directory with standard input from /dev/null unless given.
A run as another Unix user runs a copy of the binary, in a folder that every
user may reach (shared_command), wherever the tree and its build are.
"""

import atexit
import datetime
import grp
import os
import pwd
import re
import shlex
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

RECORD_LENGTH = 128
NAME_LENGTH = 31
LOG_LINE_LENGTH = 53

# hh:mm:ss mm-dd-yyyy, as the log line and the result line carry it.
CLOCK = rb"(\d\d):(\d\d):(\d\d) (\d\d)-(\d\d)-(\d{4})"


def emulated():
    """Whether the binary runs under KESTRIN_RUNNER (another machine's build:
    Windows under Wine, or another processor's Linux under qemu-user)."""
    return bool(os.environ.get("KESTRIN_RUNNER", "").strip())


def under_runner():
    """Whether the binary is another system's build run under an emulator
    (Windows under Wine): the POSIX host's behaviour is not there to test.
    KESTRIN_SYSTEM names the build's system (Linux under qemu-user)."""
    return emulated() and os.environ.get("KESTRIN_SYSTEM") != "Linux"


# Whether the kernel shows its processes in /proc: some tests watch a run
# there, and strace names a descriptor's file from there. A plain chroot or a
# build root may have no /proc; those tests skip there.
HAS_PROC = os.path.isdir("/proc/self")


def pseudo_terminal():
    """A new pseudo-terminal, (master, slave). Skips the test where none can be
    made: a root without devpts on /dev/pts (a plain chroot) has none."""
    try:
        return os.openpty()
    except OSError as e:
        raise unittest.SkipTest(f"no pseudo-terminal can be made here (is devpts on /dev/pts?): "
                                f"{e.strerror}") from None


def closed_to_others(path):
    """The first folder on the way to `path` (its real path, `path` included)
    that users other than its owner and its group may not enter, or None."""
    folder = os.path.realpath(path)
    while True:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            return folder
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


_shared_root = None


def shared_root():
    """A folder of this test run that every user may enter and run programs
    from, removed when the run ends: the first place among the temporary
    folder, /tmp and /var/tmp whose whole way others may enter, on a file
    system that runs programs. A test that runs kestrin as another user keeps
    its program and its files here, as that user cannot reach the tree when a
    folder above it is private (a home of mode 0700, a `mktemp -d` folder).
    Skips the test where there is no such place."""
    global _shared_root
    if _shared_root is None:
        reasons = []
        for place in dict.fromkeys([tempfile.gettempdir(), "/tmp", "/var/tmp"]):
            if not os.path.isdir(place):
                continue
            closed = closed_to_others(place)
            if closed is not None:
                reasons.append(f"{closed} is closed to other users")
            elif os.statvfs(place).f_flag & os.ST_NOEXEC:
                reasons.append(f"{place} runs no programs (noexec)")
            elif not os.access(place, os.W_OK | os.X_OK):
                reasons.append(f"{place} may not be written")
            else:
                _shared_root = tempfile.mkdtemp(prefix="kestrin-shared", dir=place)
                atexit.register(shutil.rmtree, _shared_root, True)
                os.chmod(_shared_root, 0o755)
                break
        else:
            raise unittest.SkipTest("no folder that other users may enter: " + "; ".join(reasons))
    return _shared_root


def shared_command(args):
    """The command line that runs kestrin with `args` as another user: it runs
    a copy of the program in shared_root(), made at the first call."""
    run = command([])
    binary = os.path.join(shared_root(), "kestrin")
    if not os.path.exists(binary):
        shutil.copy(run[-1], binary)
        os.chmod(binary, 0o755)
    return run[:-1] + [binary] + list(args)


def free_ids(count, first=64100):
    """`count` numbers from `first` on that are neither a user's nor a group's
    here, for the users and groups that a test makes up."""
    found = []
    number = first
    while len(found) < count:
        try:
            pwd.getpwuid(number)
        except KeyError:
            try:
                grp.getgrgid(number)
            except KeyError:
                found.append(number)
        number += 1
    return found


def command(args):
    """The command line that runs kestrin with `args`."""
    binary = os.environ.get("KESTRIN_BIN")
    if not binary:
        raise unittest.SkipTest("KESTRIN_BIN does not name the kestrin binary")
    runner = shlex.split(os.environ.get("KESTRIN_RUNNER", ""))
    return runner + [binary] + list(args)


def child_environment(extra=None):
    """The environment of a run: ours without NO87, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k != "NO87"}
    env.update(extra or {})
    return env


def as_bytes(text):
    return text.encode("latin-1") if isinstance(text, str) else bytes(text)


def record(name, fill=b"."):
    """One 128-character record: `name` padded with blanks to 31, then `fill`."""
    data = as_bytes(name).ljust(NAME_LENGTH, b" ")
    return (data + fill * RECORD_LENGTH)[:RECORD_LENGTH]


def message_file(names):
    """A message file with one record per user name, node 0 first."""
    return b"".join(record(name) for name in names)


def user_name(name):
    """The 31 characters that the lookup takes from a record made by record()."""
    return as_bytes(name).ljust(NAME_LENGTH, b" ")[:NAME_LENGTH]


def settings_lines(message=b"messages", output=b"mylog.txt", node=1):
    """The three settings lines in the stream form, names of at most 61 characters."""
    return (b"Using MESSAGE file " + as_bytes(message) + b"\r\n" +
            b"Using OUTPUT file  " + as_bytes(output) + b"\r\n" +
            b"To process node " + str(node).encode() + b" \r\n")


def report_pattern(message):
    """A regular expression for the fatal error report of `message`."""
    return (rb"\r\n" + re.escape(as_bytes(message)) +
            rb" in line 0 of module KESTRIN  at address [0-9A-F]{4}:[0-9A-F]{4}\r\n")


def clock_time(match):
    """The moment that a CLOCK match names (24:00:00 counts as the next day)."""
    hour, minute, second, month, day, year = (int(g) for g in match.groups())
    return datetime.datetime(year, month, day) + datetime.timedelta(
        hours=hour, minutes=minute, seconds=second)


def loads_libraries(binary):
    """Whether the ELF program `binary` names a program interpreter (is not static)."""
    with open(binary, "rb") as f:
        data = f.read(65536)
    if data[:4] != b"\x7fELF":
        return True
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:
        (table,) = struct.unpack_from(order + "Q", data, 0x20)
        size, count = struct.unpack_from(order + "HH", data, 0x36)
    else:
        (table,) = struct.unpack_from(order + "I", data, 0x1C)
        size, count = struct.unpack_from(order + "HH", data, 0x2A)
    return any(struct.unpack_from(order + "I", data, table + i * size)[0] == 3 for i in range(count))


def private_root_missing():
    """Why no run can be given the sandbox as its root directory here, or None.
    It takes root and a private mount namespace (in a plain chroot whose root
    is no mount point there is none)."""
    if os.geteuid() != 0:
        return "needs root to give a run a root directory of its own"
    if emulated():
        return "the emulator would need a place in the run's root directory too"
    try:
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return "unshare is missing"
    return None if done.returncode == 0 else "no private mount namespace can be made here"


# Mounts the program, /dev/null and the folders it loads from (read-only) at
# their places in the sandbox, then runs it with the sandbox as its root.
ROOTED_RUN = r"""
box=$1 binary=$2 wd=$3 folders=$4; shift 4
mount --bind "$binary" "$box/.kestrin" && mount --bind /dev/null "$box/dev/null" || exit 125
for folder in $folders; do
  if [ "$folder" = /proc ]; then mount --rbind /proc "$box/proc" || exit 125
  else mount -o bind,ro "$folder" "$box$folder" || exit 125; fi
done
exec unshare --root="$box" --wd="$wd" /.kestrin "$@"
"""


class Sandbox:
    """A fresh temporary directory to run kestrin in."""

    def __init__(self, shared=False):
        """In the temporary folder; with `shared`, in shared_root() and open to
        every user (mode 0755)."""
        self.dir = tempfile.mkdtemp(prefix="k", dir=shared_root() if shared else None)
        if shared:
            os.chmod(self.dir, 0o755)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        """Writes a file (making its directories); returns its path."""
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(as_bytes(data))
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def contents(self):
        """Every file below the directory, by relative path, with its bytes."""
        found = {}
        for root, _, files in os.walk(self.dir):
            for name in files:
                rel = os.path.relpath(os.path.join(root, name), self.dir)
                found[rel] = self.read(rel)
        return found

    def run(self, *args, env=None, stdin=None, cwd=None, timeout=20):
        """Runs kestrin here (or in `cwd` below here); returns (status, stdout bytes)."""
        done = subprocess.run(command(args), cwd=self.path(cwd) if cwd else self.dir,
                              env=child_environment(env), input=stdin,
                              stdin=None if stdin is not None else subprocess.DEVNULL,
                              stdout=subprocess.PIPE, timeout=timeout)
        return done.returncode, done.stdout

    def run_rooted(self, *args, env=None, cwd="/", timeout=20):
        """Runs kestrin with this directory as its root directory, in a private
        mount namespace, so that no name reaches anything outside it; `cwd` is
        the working directory as the run sees it. Returns (status, stdout)."""
        binary = command([])[-1]
        folders, links = [], []
        if loads_libraries(binary):
            for folder in ("/usr", "/lib", "/lib64", "/lib32", "/libx32", "/proc"):
                if os.path.islink(folder):
                    links.append(folder)
                    os.symlink(os.readlink(folder), self.path(folder[1:]))
                elif os.path.isdir(folder):
                    folders.append(folder)
                    os.makedirs(self.path(folder[1:]))
        made = [self.path(".kestrin"), self.path("dev/null")]
        os.makedirs(self.path("dev"), exist_ok=True)
        for place in made:
            open(place, "wb").close()
        try:
            done = subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", ROOTED_RUN, "sh",
                 self.dir, binary, cwd, " ".join(folders), *args],
                env=child_environment(env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                timeout=timeout)
        finally:
            for place in made:
                os.remove(place)
            os.rmdir(self.path("dev"))
            for folder in folders:
                os.rmdir(self.path(folder[1:]))
            for link in links:
                os.remove(self.path(link[1:]))
        if done.returncode == 125:
            raise AssertionError("the run's private root could not be set up")
        return done.returncode, done.stdout

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class KestrinTestCase(unittest.TestCase):
    """A test with its own sandbox in self.box and checks of the clock texts.
    A test class that runs kestrin as other users sets OTHER_USERS: its
    sandbox is then one that they may reach (see shared_root())."""

    OTHER_USERS = False

    def setUp(self):
        self.box = Sandbox(shared=self.OTHER_USERS)
        self.addCleanup(self.box.remove)
        self.before = None
        self.after = None

    def share_box(self):
        """Moves this test to a fresh, empty sandbox that other users may reach."""
        self.box.remove()
        self.box = Sandbox(shared=True)
        self.addCleanup(self.box.remove)

    def run_timed(self, *args, **kwargs):
        """Runs kestrin; returns (status, stdout). The clock texts of every run
        of the test must lie between the start of its first run and the end of
        its last (rounded to the next second)."""
        if self.before is None:
            self.before = datetime.datetime.now().replace(microsecond=0)
        result = self.box.run(*args, **kwargs)
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        return result

    def assert_clock(self, text):
        """Asserts that `text` is a time and date text of a run_timed() of this test."""
        match = re.fullmatch(CLOCK, text)
        self.assertIsNotNone(match, text)
        moment = clock_time(match)
        self.assertTrue(self.before <= moment <= self.after,
                        f"{text!r} not within {self.before} .. {self.after}")

    def assert_result_line(self, stdout, prefix, name):
        """Asserts stdout == prefix + the result line for `name`, and nothing after it."""
        self.assertTrue(stdout.startswith(prefix), stdout)
        line = stdout[len(prefix):]
        head = b"User was " + name
        self.assertEqual(line[:len(head)], head, stdout)
        self.assertEqual(line[len(head) + 19:], b"\r\n", stdout)
        self.assert_clock(line[len(head):len(head) + 19])

    def assert_log_lines(self, data, names):
        """Asserts that `data` is exactly one log line per user name, in order."""
        self.assertEqual(len(data), LOG_LINE_LENGTH * len(names), data)
        for i, name in enumerate(names):
            line = data[i * LOG_LINE_LENGTH:(i + 1) * LOG_LINE_LENGTH]
            self.assertEqual(line[:NAME_LENGTH + 1], name + b" ", line)
            self.assertEqual(line[-2:], b"\r\n", line)
            self.assert_clock(line[NAME_LENGTH + 1:-2])
