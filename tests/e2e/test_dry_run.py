"""The dry run against the real run: --explain ends with the status that a
real run in a copy of the same directory ends with, tells why, and warns of
the mistakes that sysops make most; and the program's own -- options."""

import ctypes
import fcntl
import grp
import os
import platform
import pwd
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from kestrin_e2e import (KestrinTestCase, Sandbox, child_environment, command, emulated,
                         free_ids, message_file, pseudo_terminal, record, shared_command,
                         under_runner)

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


# How another program holds a lock on the whole file: a write lock and a read
# lock of its process (lockf, fcntl F_RDLCK), and a write lock of an open file
# description, which belongs to no process.
LOCKS = {
    "write": "fcntl.lockf(f, fcntl.LOCK_EX)",
    "read": "fcntl.lockf(f, fcntl.LOCK_SH)",
    "description": "fcntl.fcntl(f, getattr(fcntl, 'F_OFD_SETLK', 37), "
                   "struct.pack('hh4xqqi4x', fcntl.F_WRLCK, 0, 0, 0, 0))",
}


def hold_lock(path, kind="write"):
    """Another process that holds a lock of `kind` (LOCKS) on the whole of
    `path` until the returned function lets it go; and that process's number."""
    holder = subprocess.Popen(
        ["python3", "-c", "import fcntl, struct, sys\n"
         f"f = open(sys.argv[1], 'r+b'); {LOCKS[kind]}\n"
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


def refuse_locks():
    """Makes every lock call of this process and its children fail with
    ENOLCK, as a file system that cannot lock answers them (a seccomp filter
    on fcntl's lock commands, as the lab's NFSv4 control has it)."""
    arch, fcntl_call = {"x86_64": (0xC000003E, 72), "aarch64": (0xC00000B7, 25)}[platform.machine()]
    load = lambda offset: struct.pack("HBBI", 0x20, 0, 0, offset)
    equal = lambda value, yes, no: struct.pack("HBBI", 0x15, yes, no, value)
    answer = lambda value: struct.pack("HBBI", 0x06, 0, 0, value)
    commands = [fcntl.F_GETLK, fcntl.F_SETLK, fcntl.F_SETLKW, 36, 37, 38]  # and the F_OFD_ ones
    program = [load(4), equal(arch, 0, 3 + len(commands)), load(0),
               equal(fcntl_call, 0, 1 + len(commands)), load(24)]
    program += [equal(c, len(commands) - i, 0) for i, c in enumerate(commands)]
    program += [answer(0x7FFF0000), answer(0x00050000 | 37)]  # allow; ENOLCK
    code = ctypes.create_string_buffer(b"".join(program))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
    libc = ctypes.CDLL(None, use_errno=True)
    if (libc.prctl(38, 1, 0, 0, 0) != 0 or  # PR_SET_NO_NEW_PRIVS
            libc.prctl(22, 2, ctypes.byref(Program(len(program), ctypes.addressof(code))), 0, 0)):
        raise OSError(ctypes.get_errno(), "no seccomp filter")


def locks_cannot_be_refused():
    """Why refuse_locks() cannot work here, or None."""
    if platform.machine() not in ("x86_64", "aarch64"):
        return "the lock refusal filter knows the system calls of x86-64 and arm64 only"
    done = subprocess.run([sys.executable, "-c", "import fcntl, test_dry_run as t\n"
                           "t.refuse_locks()\nf = open('/dev/null')\n"
                           "try: fcntl.lockf(f, fcntl.LOCK_SH)\nexcept OSError as e: print(e.errno)"],
                          cwd=os.path.dirname(os.path.abspath(__file__)), capture_output=True,
                          check=False)
    return None if done.stdout == b"37\n" else "no seccomp filter can be set here"


def run_on(box, args, env=None, how="plain", line=None, keys=b"", preexec=None):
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
                               stdout=subprocess.PIPE, start_new_session=how == "no terminal",
                               preexec_fn=preexec)
    if line is not None and keys and "--explain" not in args:
        wait_for_raw(line[1])
        os.write(line[0], keys)
    stdout, _ = process.communicate(timeout=20)
    return process.returncode, stdout


def exec_with_environment(args, env, cwd):
    """Runs `args` with exactly the environment strings `env` (a list, which
    may name a variable twice, as no mapping can); returns (status, stdout)."""
    libc = ctypes.CDLL(None, use_errno=True)
    program = shutil.which(args[0]) or args[0]
    argv = (ctypes.c_char_p * (len(args) + 1))(*[a.encode() for a in args], None)
    envp = (ctypes.c_char_p * (len(env) + 1))(*env, None)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
            os.dup2(write_end, 1)
            libc.execve(program.encode(), argv, envp)
        finally:
            os._exit(127)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        out = pipe.read()
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), out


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
                prepare=None, preexec=None, cannot_know=None):
        """--explain in the sandbox and a real run in its copy end with `status`;
        the explanation says `told`; the dry run changes nothing. With
        `cannot_know`, the run ends with that status instead, and the
        explanation's last words say that it cannot know and name it."""
        twin = twin_of(self.box)
        self.addCleanup(twin.remove)
        undo = []
        for box in (self.box, twin):
            if prepare:
                undo.append(prepare(box))
        try:
            before = snapshot(self.box)
            explained, out = run_on(self.box, ["--explain"] + args, env, how, line,
                                    preexec=preexec)
            self.assertEqual(snapshot(self.box), before, out)
            ran, _ = run_on(twin, args, env, how, line, keys, preexec)
            self.ran_log = twin.read("mylog.txt") if os.path.exists(twin.path("mylog.txt")) else None
        finally:
            for step in undo:
                if step:
                    step()
        text = self.told = out.decode("latin-1")
        ends = status if cannot_know is None else cannot_know
        self.assertEqual((explained, ran), (status, ends), text)
        self.assertIn(f"\nExit status {status}: ", text)
        self.assertIn(told, text)
        if cannot_know is not None:
            self.assertRegex(text, r"\nIt cannot (know|tell) [^\n]*\n(  [^\n]*\n)*  [^\n]*"
                             rf"the run ends with {cannot_know}\.\n$")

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
            # /dev/tty is the session's terminal: without one, no line.
            (["/OCOM1:"], 68, "not there", {"KESTRIN_COM1": "/dev/tty"}, "no terminal"),
            (["/OCOM1:1234,N,8,1"], 68, "not there", {"KESTRIN_COM1": "/dev/tty"}, "no terminal"),
            (["/OCOM1:"], 0, "a device: the run would use it", {"KESTRIN_COM1": "/dev/tty"},
             "terminal"),
            # A terminal that is neither a pseudo-terminal's other end nor a
            # serial port: the multiplexer opens as a new pseudo-terminal.
            (["/OCOM1:"], 0, "a device: the run would use it", {"KESTRIN_COM1": "/dev/ptmx"},
             "plain"),
            # A pseudo-terminal whose other end has not unlocked it refuses the open.
            (["/OCOM1:"], 68, "not there", {"KESTRIN_COM1": self.locked_pty()}, "plain"),
        ]
        if os.geteuid() == 0:
            # A pseudo-terminal's device entry outside its file system does not open.
            nodes = tempfile.mkdtemp(prefix="knode")
            self.addCleanup(shutil.rmtree, nodes)
            os.mknod(os.path.join(nodes, "pty"), 0o620 | 0o020000, os.stat(line).st_rdev)
            cases.append((["/OCOM1:"], 68, "not there",
                          {"KESTRIN_COM1": os.path.join(nodes, "pty")}, "plain"))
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

    def locked_pty(self):
        """The name of a new pseudo-terminal whose other end has not unlocked it."""
        master = os.open("/dev/ptmx", os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, master)
        number = struct.unpack("I", fcntl.ioctl(master, 0x80045430, b"\0" * 4))[0]  # TIOCGPTN
        return f"/dev/pts/{number}"

    def test_a_lock_held_now(self):
        self.box.write("mylog.txt", b"")
        for kind, named in (("write", "process"), ("read", "process"),
                            ("description", "another process")):
            holders = []

            def prepare(box, kind=kind):
                pid, release = hold_lock(box.path("mylog.txt"), kind)
                holders.append(pid)
                return release
            with self.subTest(kind):
                self.compare([], 70, "now: a run now would wait up to 10 s and end with 70 if it "
                             "stays locked", prepare=prepare)
                if named == "process":
                    self.assertIn(f"locked by process {holders[0]} now", self.told)
                else:
                    self.assertIn("locked by another process now", self.told)

    @unittest.skipUnless(os.geteuid() == 0, "needs root: mknod")
    def test_a_serial_port_entry_is_never_opened(self):
        """A serial driver's entry that no port of this machine answers (ttyS136):
        the dry run judges it without opening it. With /sys and /proc it finds
        no line there (68); without them only the device number is left, and
        its last words say that it cannot tell."""
        if shutil.which("strace") is None or emulated():
            self.skipTest("needs strace on the machine's own build")
        with open("/proc/tty/drivers", "rb") if os.path.exists("/proc/tty/drivers") else \
                open(os.devnull, "rb") as drivers:
            for fields in (l.split() for l in drivers.read().splitlines()):
                low, _, high = fields[3].partition(b"-") if len(fields) > 4 else (b"", b"", b"")
                if fields[2:3] == [b"4"] and int(low) <= 200 <= int(high or low):
                    self.skipTest("this machine has a serial line ttyS136")
        node = self.box.path("ttyS136")
        os.mknod(node, 0o660 | 0o020000, os.makedev(4, 200))
        trace = self.box.path("trace")
        done = subprocess.run(["strace", "-f", "-e", "trace=open,openat", "-o", trace] +
                              command(["--explain", "/OCOM1:"]), cwd=self.box.dir,
                              # LeakSanitizer cannot work under ptrace.
                              env=child_environment({"KESTRIN_COM1": node, "ASAN_OPTIONS": (
                                  os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")}),
                              stdin=subprocess.DEVNULL, capture_output=True, check=False)
        text = done.stdout.decode("latin-1")
        with open(trace, encoding="latin-1") as f:
            self.assertNotIn("ttyS136", f.read())
        # Without both (a test that hides them, or a root that lacks them),
        # only the device number is left.
        hidden = os.environ.get("KESTRIN_E2E_HIDDEN") or not (
            os.path.isdir("/sys/class/tty") or os.path.exists("/proc/tty/drivers"))
        if hidden:
            self.assertEqual(done.returncode, 0, text)
            self.assertTrue(text.endswith(f"It cannot tell whether a port answers on "
                                          f"KESTRIN_COM1={node}:\n  neither /sys nor /proc "
                                          "shows the line's port here, and a dry run never opens"
                                          "\n  a serial line. If none answers, the run ends with "
                                          "68.\n"), text)
        else:
            self.assertEqual(done.returncode, 68, text)
            self.assertIn("  the line is not there, or is not a terminal", text)

    def test_a_device_that_refuses_the_line(self):
        self.compare(["/O\\DEV\\FULL"], 0, "host file /dev/full (a device)", cannot_know=57)

    def test_a_log_past_the_file_size_limit(self):
        line = b"Caller 1" + b" " * 23 + b" 12:00:00 01-02-2027\r\n"
        self.box.write("mylog.txt", line * 2)

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (106, 106))
        self.compare([], 61, "  the file-size limit or its file system's free space lets in "
                     "only 0 of the\n  53 characters at offset 106: the run would put the file "
                     "back as it was and stop\n", preexec=limited)
        self.assertEqual(self.ran_log, line * 2)

    def test_a_file_system_that_refuses_locks(self):
        reason = locks_cannot_be_refused()
        if reason:
            self.skipTest(reason)
        line = b"Caller 1" + b" " * 23 + b" 12:00:00 01-02-2027\r\n"
        # The zeros after the line are cut back only under the lock: here the
        # run appends after them, and the dry run says so.
        self.box.write("mylog.txt", line + b"\0" * 10)
        self.compare([], 0, "  its file system takes no locks: the run would write it unlocked",
                     preexec=refuse_locks)
        self.assertIn("  and append 53 characters at offset 63\n", self.told)
        self.assertNotIn("the run would lock it", self.told)
        self.assertEqual(len(self.ran_log), 116)

    @unittest.skipUnless(os.geteuid() == 0, "needs root: a small tmpfs")
    def test_a_full_disk_and_no_free_inode(self):
        def disk(options, fill_inodes):
            def prepare(box):
                folder = box.path("disk")
                os.makedirs(folder, exist_ok=True)
                if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "kdisk", folder],
                                  check=False).returncode != 0:
                    self.skipTest("no tmpfs can be mounted here")
                try:
                    with open(os.path.join(folder, "fill"), "wb") as f:
                        while f.write(b"x" * 4096):
                            f.flush()
                except OSError:
                    pass
                for i in range(100 if fill_inodes else 0):
                    try:
                        open(os.path.join(folder, f"i{i}"), "wb").close()
                    except OSError:
                        break
                return lambda: subprocess.run(["umount", folder], check=True)
            return prepare
        for options, inodes, status, told in (
                ("size=64k", False, 61, "lets in only 0 of the\n  53 characters at offset 0"),
                ("size=64k,nr_inodes=8", True, 67, "no room for a new file\n  (no free inode)")):
            with self.subTest(options):
                self.compare(["/Odisk\\mylog.txt"], status, told, prepare=disk(options, inodes))


@unittest.skipIf(under_runner(), "the POSIX host's devices, links and attributes")
class WithoutSysAndProcTest(unittest.TestCase):
    """The dry run against the run where neither /sys nor /proc is mounted,
    as in a plain chroot or a build root: the same table, in a private mount
    namespace with an empty tmpfs over each."""

    def test_the_same_table_agrees_without_sys_and_proc(self):
        if os.environ.get("KESTRIN_E2E_HIDDEN"):
            self.skipTest("runs the table once, from outside")
        if os.geteuid() != 0:
            self.skipTest("needs root: a private mount namespace with tmpfs over /sys and /proc")
        with open(command([])[-1], "rb") as program:
            if b"__asan_init" in program.read():
                self.skipTest("a sanitizer build reads its memory map from /proc")
        script = ("for d in /sys /proc; do [ -d $d ] || continue; "
                  "mount -t tmpfs kempty $d || exit 125; done; "
                  "[ -e /proc/self ] || [ -e /sys/dev ] && exit 125; exec \"$@\"")
        try:
            done = subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                 sys.executable, "-m", "unittest", "-v", "test_dry_run.DryRunMatchesTheRunTest"],
                cwd=os.path.dirname(os.path.abspath(__file__)), capture_output=True,
                env=dict(os.environ, KESTRIN_E2E_HIDDEN="1"), timeout=280, check=False)
        except OSError:
            self.skipTest("unshare is missing")
        if done.returncode == 125 or b"unshare failed" in done.stderr:
            self.skipTest("no private mount namespace with tmpfs over /sys and /proc here")
        self.assertEqual(done.returncode, 0, done.stderr.decode("latin-1"))
        self.assertIn(b"\nOK", done.stderr)


class OptionsTest(KestrinTestCase):

    def test_an_option_or_a_long_option_misspelt_is_never_tail_text(self):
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
            # A long option spelt with one dash, a slash or another case is
            # that option mistyped, wherever it stands: never a logged line.
            (["-explain", "/N3"], "-explain; the option is --explain"),
            (["/help", "/N3"], "/help; the option is --help"),
            (["-help", "/N3"], "-help; the option is --help"),
            (["/N3", "-Version"], "-Version; the option is --version"),
            (["/N3", "/EXPLAIN"], "/EXPLAIN; the option is --explain"),
            (["--explain", "/N3", "/Help"], "/Help; the option is --help"),
            (["--HELP"], "--HELP; the option is --help"),
            (["--Explain", "/N3"], "--Explain; the option is --explain"),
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
                             (["-h"], b"Usage: kestrin"),
                             (["/?"], b"Usage: kestrin"),
                             (["--help", "--explain", "/N3"], b"Usage: kestrin"),
                             (["--version", "/N3"], b"kestrin ")):
            with self.subTest(args):
                status, stdout = self.box.run(*args)
                self.assertEqual(status, 0)
                self.assertTrue(stdout.startswith(starts), stdout)
                self.assertEqual(snapshot(self.box), before)
        # Words that only begin like an option are tail text as on DOS.
        for args in (["/N3", "-helpful"], ["/N3", "/explainer"], ["-h", "/N3"]):
            with self.subTest(args):
                status, _ = self.box.run(*args)
                self.assertEqual(status, 0)


def account_name(lookup, number):
    """The name of a user or group number, or the number, as the host tells it."""
    try:
        return lookup(number)[0]
    except KeyError:
        return str(number)


# Made-up users and a group of theirs, numbers no one has here.
UNWRITABLE_GROUP, UNWRITABLE_FIRST, UNWRITABLE_SECOND = free_ids(3, first=64110)
GROUP_NAME = account_name(grp.getgrgid, UNWRITABLE_GROUP)
ROOT_NAME = account_name(pwd.getpwuid, 0)


@unittest.skipIf(under_runner(), "the POSIX host's owners and modes")
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                     "needs root and setpriv: runs as two users of one group")
class UnwritableLogTest(KestrinTestCase):
    """A log that another node's user made, or a folder it may not create the
    log in: --explain names the owner, the group and the mode, which of them
    stops this user, and the mend, and ends with the run's status."""

    OTHER_USERS = True  # each user must reach the program and the board folder
    GROUP, FIRST, SECOND = UNWRITABLE_GROUP, UNWRITABLE_FIRST, UNWRITABLE_SECOND

    def as_user(self, user, in_group, args):
        groups = f"--groups={self.GROUP}" if in_group else "--clear-groups"
        return ["setpriv", f"--reuid={user}", f"--regid={user}", groups] + shared_command(args)

    def test_the_owner_group_and_mode_and_the_mend_are_told(self):
        cases = [
            # (log's mode or None, folder's mode, second user in the group, arguments,
            #  what --explain tells, status)
            (0o644, 0o2775, True, ["/N2"], ["and this user is in its group, which may not write",
                                            "As its owner or root: chmod g+w ",
                                            "umask 002 in every node's login script"], 75),
            (0o644, 0o2775, False, ["/N2"], ["neither its owner nor in its group",
                                             f"As root: usermod -a -G {self.GROUP} {self.SECOND}",
                                             "chmod g+w "], 75),
            (0o664, 0o2775, False, ["/N2"], ["neither its owner nor in its group",
                                             f"usermod -a -G {self.GROUP} {self.SECOND} (from "
                                             "the user's next login on)."], 75),
            (0o444, 0o2775, None, ["/N2"], ["this user is its owner, whom the mode keeps",
                                            "Type chmod u+w "], 75),
            (None, 0o2755, True, ["/N2", "/ONEW.LOG"],
             ["may not create the log in the folder ",
              f"its owner is {ROOT_NAME}, its group {GROUP_NAME}, its mode rwxr-sr-x (2755)",
              "As its owner or root: chmod g+ws "], 75),
            (0o664, 0o2775, True, ["/N2"], [], 0),
        ]
        for number, (mode, folder_mode, in_group, args, told, status) in enumerate(cases):
            with self.subTest(mode=mode and oct(mode), folder=oct(folder_mode), in_group=in_group,
                              args=args):
                board = self.box.path(f"board{number}")
                os.mkdir(board)
                with open(os.path.join(board, "messages"), "wb") as f:
                    f.write(NODES)
                os.chmod(os.path.join(board, "messages"), 0o644)
                if mode is not None:
                    log = os.path.join(board, "mylog.txt")
                    with open(log, "wb") as f:
                        f.write(b"old\r\n")
                    os.chown(log, self.FIRST, self.GROUP)
                    os.chmod(log, mode)
                os.chown(board, 0, self.GROUP)
                os.chmod(board, folder_mode)
                # None: the log's owner itself runs the node.
                user = self.FIRST if in_group is None else self.SECOND
                runs = [subprocess.run(self.as_user(user, bool(in_group), head + args), cwd=board,
                                       env=child_environment(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, check=False)
                        for head in (["--explain"], [])]
                text = runs[0].stdout.decode("latin-1")
                self.assertEqual([r.returncode for r in runs], [status, status], text)
                warning = text[text.find("Warning: "):text.find("The run would print:")]
                for words in told:
                    self.assertIn(words, " ".join(warning.split()), text)
                if not told:
                    self.assertNotIn("Warning: ", text)
                # The warning's words are wrapped; a line that holds the
                # board's path is as long as that path makes it.
                self.assertTrue(all(len(l) <= 100 for l in text.splitlines()
                                    if os.path.basename(board) not in l), text)


@unittest.skipIf(under_runner(), "the traps are shown with POSIX shell arguments")
class SysopMistakesTest(KestrinTestCase):

    def test_each_mistake_is_told_with_what_to_type_and_the_runs_status(self):
        text_file = b"".join(n.encode() + b" of the board\r\n" for n in NAMES)
        eighty = b"".join(record(n)[:80] for n in NAMES)
        marked = NODES[:300] + b"\x1a" + NODES[301:]
        seven = message_file(NAMES[:7])
        srv = os.path.realpath(self.box.path(".")) + "/srv"
        blank = message_file(NAMES[:4] + [""] + NAMES[5:])
        zeros = NODES[:512] + b"\0" * 128 + NODES[640:]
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
            (blank, ["/N4"], {}, "node 4's record, at offset 512, holds no name: its first 31", 0),
            (zeros, ["/N4"], {}, "node 4's record, at offset 512, holds no name", 0),
            (zeros, ["/N3"], {}, None, 0),
            # Every drive is listed, A: too, and a drive on / as /.
            (NODES, ["/MD:\\X"], {"KESTRIN_DRIVE_A": srv, "KESTRIN_DRIVE_C": "/"},
             f"the drives are A: = {srv}, C: = /.", 76),
            (NODES, ["/N2"], {"XESTRIN_DRIVE_C": srv}, None, 0),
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
                # Each warning with its further lines, its blanks made single.
                warnings = [" ".join(("Warning: " + w).split())
                            for w in text.split("\nThe run would print:")[0].split(
                                "Warning: ")[1:]]
                self.assertEqual((explained, ran), (status, status), text)
                if warning is None:
                    self.assertEqual(warnings, [], text)
                else:
                    self.assertTrue(any(warning in w for w in warnings), text)
                # Lines that hold the sandbox's path are as long as it makes them.
                self.assertTrue(all(len(l) <= 100 for l in text.splitlines()
                                    if os.path.basename(self.box.dir) not in l), text)

    def test_an_empty_name_is_told_as_blanks_or_zero_bytes(self):
        for data, told in ((message_file(NAMES[:4] + [""] + NAMES[5:]), "are only blanks:"),
                           (NODES[:512] + b"\0" * 31 + NODES[543:],
                            "are only zero bytes (the zero bytes show as blanks):"),
                           (NODES[:512] + b" \0" + b" " * 29 + NODES[543:],
                            "are only blanks and zero bytes")):
            with self.subTest(told):
                self.box.write("messages", data)
                status, out = self.box.run("--explain", "/N4", env={"LC_ALL": "C.UTF-8"})
                self.assertEqual(status, 0)
                self.assertIn("holds no name: its first 31 characters\n  " + told, out.decode())

    def test_host_names_are_shown_as_the_host_has_them(self):
        self.box.write("SUB/NODES.DAT", NODES)
        self.box.write("SUB/nodes.dat.new", b"")
        self.box.write("nodes.dat.old", b"")
        here = os.path.realpath(self.box.dir)
        status, out = self.box.run("--explain", "/MSUB\\NODES.DAT")
        self.assertEqual(status, 0)
        self.assertIn(f"\n  host file {here}/SUB/NODES.DAT\n", out.decode())
        # The 8.3 look-alikes are those of the folder that the name leads to.
        status, out = self.box.run("--explain", "/MSUB\\NODES.DA")
        self.assertEqual(status, 53)
        self.assertIn("the host file nodes.dat.new beside it", out.decode())
        self.assertNotIn("nodes.dat.old", out.decode())
        # A host folder's UTF-8 name shows as itself under UTF-8, as ? without it.
        folder = here + "/bbs-\u00e9"
        os.mkdir(folder)
        for locale, shown in (("C.UTF-8", "bbs-\u00e9"), ("C", "bbs-??")):
            with self.subTest(locale):
                status, out = self.box.run("--explain", "/MC:\\X", "/MD:X",
                                           env={"KESTRIN_DRIVE_C": folder, "LC_ALL": locale})
                self.assertEqual(status, 53)
                text = out.decode("utf-8")
                self.assertIn(f"host file {here}/{shown}/x does not exist", text)

    def test_a_variable_given_twice_is_read_at_its_first_copy(self):
        # The environment as execve passes it may hold a name twice; DOS read
        # the first string that starts with the name.
        if emulated():
            self.skipTest("an emulator builds the program's environment anew, one copy a name")
        self.box.write("srv/messages", NODES)
        srv = os.path.realpath(self.box.path("srv"))
        env = [b"KESTRIN_DRIVE_C=" + srv.encode(), b"KESTRIN_DRIVE_C=" + srv.encode() + b"/nope",
               b"PATH=" + os.environ.get("PATH", "/usr/bin:/bin").encode()]
        for args, status in ((["/MC:\\MESSAGES", "/ONUL"], 0),
                             (["--explain", "/MC:\\MESSAGES", "/ONUL"], 0)):
            with self.subTest(args):
                self.assertEqual(exec_with_environment(command(args), env, self.box.dir)[0],
                                 status)

    def test_the_message_files_shape_and_the_nodes_record(self):
        self.box.write("messages", NODES[:1000])
        status, out = self.box.run("--explain", "/N3")
        self.assertEqual(status, 0)
        self.assertIn("  1,000 characters: 7 whole records of 128, and 104 over\n"
                      "  node 3's record starts at offset 384; the name is its first 31 characters\n"
                      'User name of node 3: "Caller 3                       "\n', out.decode())


if __name__ == "__main__":
    unittest.main()
