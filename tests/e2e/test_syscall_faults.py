"""Every system call of a run may fail: the built kestrin under strace's fault
injection.

For each system call that a run makes, each error that the call can really
return, and every N until no fault is injected any more, the Nth call of that
kind fails, once (`when=N`) or for every later call too (`when=N+`); and in
compound cases a first failure of the log's write-out or flush makes the
program put the log back, and the put-back's own calls fail as well. The runs
log to a missing log, to logs that end in whole lines, in a 0x1A or in a power
cut's zero bytes, to a log that another process holds locked for a moment,
and to a serial line (a pseudo-terminal).

Each run must end by itself, by exit (never by a signal of its own, never by
the timeout); status 0 must leave exactly one whole 53-byte line more in the
log, and any other status the log as it was (a new log missing, or empty: the
append open had created it), or, where the put-back itself was struck, a
state on which the next run without faults ends with 0 and whole lines. The
run leaves no file beside the ones it was given, nothing at the root of the
file system, and a serial line at its settings from before (unless the
kernel refused the very call that puts them back).

The calls come from a run without faults (the C library's own start-up before
main is left out), so a call that a new version starts to make is swept too.
"""

import concurrent.futures
import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import termios
import threading
import time
import unittest
from collections import Counter, defaultdict
from dataclasses import dataclass, field

from kestrin_e2e import (CLOCK, LOG_LINE_LENGTH, child_environment, command, emulated,
                         loads_libraries, message_file, pseudo_terminal, user_name)

NAMES = ["Sysop", "Jane Doe", "Guest"]
MESSAGES = message_file(NAMES)
LINE = re.compile(re.escape(user_name(NAMES[1])) + b" " + CLOCK + rb"\r\n")
# A serial line gets the carriage return alone.
SERIAL_LINE = re.compile(re.escape(user_name(NAMES[1])) + b" " + CLOCK + rb"\r")

OLD_LINES = (b"Old caller one".ljust(31) + b" 10:00:00 01-01-2027\r\n" +
             b"Old caller two".ljust(31) + b" 10:05:00 01-01-2027\r\n")


@dataclass(frozen=True)
class Scenario:
    name: str
    log: bytes = None  # None: no log, the run creates it
    # What a run that ends with 0 keeps before its line, when not all of `log`:
    # the log up to a 0x1A near its end, or with a power cut's zero bytes cut.
    kept: bytes = None
    # What a failed run may leave besides the log as it was: the cut-back log.
    repaired: bytes = None
    # Another process holds the log's lock for the first HOLD_SECONDS of the
    # run, so that the run waits for it.
    held: bool = False
    # The log is a serial line (a pseudo-terminal), whose settings the run
    # changes and must put back.
    serial: bool = False
    # Standard input and output are a terminal, and the message file is
    # missing: the report's key prompt changes the terminal's settings.
    prompt: bool = False
    # Only the calls from the first one that names the log on are swept: the
    # ones before are those of the log of two lines.
    from_the_log: bool = False


SCENARIOS = [
    Scenario("no log"),
    Scenario("a log of two lines", OLD_LINES),
    # The line overwrites the 0x1A and what follows it; a failed write-out
    # writes those characters back.
    Scenario("a log with a 0x1A 10 before its end", OLD_LINES + b"\x1a123456789",
             kept=OLD_LINES, from_the_log=True),
    # A power cut's zero bytes after the last line: cut back before the append.
    Scenario("a log with a zero-filled slot", OLD_LINES + bytes(LOG_LINE_LENGTH),
             kept=OLD_LINES, repaired=OLD_LINES, from_the_log=True),
    Scenario("a log locked for a moment", OLD_LINES, held=True),
    Scenario("a log on a serial line", serial=True),
    Scenario("the key prompt after a report", prompt=True),
]
SERIAL_OPTIONS = "/OCOM1:9600,N,8,1"
HOLD_SECONDS = 0.2
KEY_INTERVAL = 0.05

# The errors each call can return on Linux, for the descriptors, names and
# file systems a run meets (a network or FUSE file system among them).
ERRORS = {
    "openat": ["EACCES", "EPERM", "ENOENT", "EINTR", "ENOMEM", "ENOSPC", "EDQUOT", "EMFILE",
               "ENFILE", "EIO", "EROFS"],
    "open": ["EACCES", "ENOENT", "EINTR", "ENOMEM", "ENOSPC", "EMFILE", "EIO"],
    "read": ["EIO", "EINTR", "EAGAIN", "EISDIR"],
    "write": ["EIO", "ENOSPC", "EDQUOT", "EFBIG", "EINTR", "EAGAIN", "EPIPE"],
    "lseek": ["EIO", "EINVAL", "EOVERFLOW"],
    "fcntl": ["EBADF", "EINTR", "EAGAIN", "EACCES", "ENOLCK", "EDEADLK", "EINVAL"],
    "fdatasync": ["EIO", "ENOSPC", "EDQUOT", "EINTR", "EROFS"],
    "fsync": ["EIO", "ENOSPC", "EDQUOT", "EINTR"],
    "ftruncate": ["EIO", "EINTR", "EPERM", "EFBIG", "EROFS"],
    "close": ["EIO", "ENOSPC", "EDQUOT", "EINTR", "EBADF"],
    "newfstatat": ["EACCES", "ENOENT", "ENOMEM", "EIO", "EOVERFLOW", "ELOOP"],
    "fstat": ["EIO", "ENOMEM", "EOVERFLOW"],
    "statx": ["EACCES", "ENOENT", "ENOMEM", "EIO", "EINTR"],
    "fstatfs": ["EIO", "ENOSYS", "EINTR"],
    "statfs": ["EACCES", "ENOENT", "EIO", "ENOSYS"],
    "ioctl": ["ENOTTY", "EIO", "EINTR", "EBADF"],
    "getcwd": ["ERANGE", "ENOENT", "EACCES", "ENOMEM"],
    "getdents64": ["EIO", "ENOENT", "ENOMEM", "EINTR"],
    "rt_sigaction": ["EINVAL"],
    "rt_sigprocmask": ["EINVAL"],
    "sigaltstack": ["ENOMEM", "EINVAL", "EPERM"],
    "timer_create": ["EAGAIN", "ENOMEM", "EINVAL"],
    "timer_settime": ["EINVAL"],
    "timer_delete": ["EINVAL"],
    "clock_gettime": ["EINVAL"],
    "nanosleep": ["EINTR"],
    "clock_nanosleep": ["EINTR", "EINVAL"],
}
# What a terminal's calls can return instead, where they differ.
TERMINAL_ERRORS = {"write": ["EIO", "EAGAIN", "EINTR"], "read": ["EIO", "EAGAIN", "EINTR"]}
# The key prompt takes the signals as a serial line does: swept there, as each
# handler costs the prompt's pause.
SWEPT_ON_THE_LINE = {"rt_sigaction"}
# Calls that cannot fail.
CANNOT_FAIL = {"gettid", "getpid", "getppid", "getuid", "geteuid", "getgid", "getegid"}
# A call this table does not know yet.
UNKNOWN_CALL_ERRORS = ["EIO", "ENOMEM", "EINVAL"]

# The C library's start-up before main: a failure there is no state of the
# host that the program could meet (no TLS, no RELRO), and the calls that it
# makes there are left out of the sweep.
START_UP = {"execve", "brk", "arch_prctl", "set_tid_address", "set_robust_list", "rseq",
            "prlimit64", "readlink", "getrandom", "mprotect"}
# Calls that do not return.
NO_RETURN = {"exit_group", "exit"}

# A kernel gives EINTR only while a signal arrives, so it never comes for
# every call from one on: a retry after EINTR is right, and that mode would
# only measure it.
TRANSIENT_ONLY = {"EINTR"}

# The put-back of the log: the calls that undo a write-out that failed.
PUT_BACK_CALLS = ("ftruncate", "lseek", "write")
# The first failures that make the program put the log back: the line's
# write-out and the flush after it.
PUT_BACK_CAUSES = [("write", "ENOSPC"), ("write", "EIO"), ("fdatasync", "EIO"),
                   ("fdatasync", "ENOSPC")]

# Breaches of the invariants that are known and not mended yet, each with the
# cases it covers and what it does there; a case that breaks the invariants in
# another way still fails. Remove an entry once its mend has landed: a known
# breach that no case meets any more fails the test, so no mark outlives it.
# None today.
KNOWN_BREACHES = []


def known_breach(case, outcome):
    """The known breach that this case meets, or None."""
    for breach in KNOWN_BREACHES:
        if breach(case, outcome):
            return breach.__name__
    return None


RUN_TIMEOUT = 20  # seconds; a run takes a few milliseconds
MEMORY_LIMIT_KIB = 512 * 1024  # a buffer that grows without bound ends the run


@dataclass
class Case:
    scenario: Scenario
    call: str
    error: str
    n: int
    persistent: bool
    # A first fault that makes the program put the log back: (call, error, n).
    cause: tuple = None

    @property
    def mode(self):
        if self.cause:
            return "put-back, " + ("from then on" if self.persistent else "once")
        return "from then on" if self.persistent else "once"

    def describe(self, number):
        """The scenario and a command line that repeats the case."""
        injects = " ".join(f"-e inject={c}:error={e}:when={n}" for c, e, n in self.injections())
        if self.scenario.serial:
            return (f"{self.scenario.name}: KESTRIN_COM1=PTY strace -f {injects} kestrin "
                    f"{SERIAL_OPTIONS} </dev/null >out")
        if self.scenario.prompt:
            return f"{self.scenario.name}: strace -f {injects} kestrin /MNOSUCH <PTY >PTY"
        return (f"{self.scenario.name}: strace -f {injects} kestrin /O{log_name(number).upper()}"
                " </dev/null >out")

    def injections(self):
        found = []
        if self.cause:
            found.append(self.cause)
        found.append((self.call, self.error, f"{self.n}+" if self.persistent else str(self.n)))
        return found


def log_name(number):
    return f"k{number:07d}.log"


@dataclass
class Row:
    runs: int = 0
    failures: list = field(default_factory=list)
    known: list = field(default_factory=list)


@dataclass
class Outcome:
    how: str  # "exit", "signal" or "timeout"
    status: int
    log: bytes
    others: list
    # (call, the descriptor's path or "", error, arguments) of each injected failure
    injected: list
    stdout: bytes
    at_root: bool
    # A terminal's: whether its settings are as before, and what it received.
    terminal: tuple = None
    # Whether a call that puts a terminal's settings back was made to fail.
    settings_put_back_refused: bool = False


def parse_trace(path):
    """The calls in a strace -f -y output, as (name, arguments, errno name or
    None, injected)."""
    calls = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for text in f:
            text = text.rstrip("\n")
            match = re.match(r"^(?:\d+ +)?(\w+)\((.*)$", text)
            if not match or text.startswith("+++") or text.startswith("---"):
                continue
            name, rest = match.groups()
            error = re.search(r"\) += -1 (E\w+)", rest)
            calls.append((name, rest, error.group(1) if error else None,
                          rest.endswith("(INJECTED)")))
    return calls


def first_descriptor_path(arguments):
    match = re.match(r"-?\d+<([^>]*)>", arguments)
    return match.group(1) if match else ""


class Terminal:
    """A pseudo-terminal that a run is given: as a serial line (at settings
    unlike the ones the run applies, so that settings left behind show), or as
    its standard input and output, where the key prompt waits for a key."""

    def __init__(self, serial):
        self.master, self.end = pseudo_terminal()
        if serial:
            settings = termios.tcgetattr(self.end)
            settings[0] |= termios.ICRNL
            settings[2] |= termios.CSTOPB | termios.CLOCAL
            settings[4] = settings[5] = termios.B1200
            termios.tcsetattr(self.end, termios.TCSANOW, settings)
        self.before = termios.tcgetattr(self.end)
        os.set_blocking(self.master, False)
        self.received = b""

    def drain(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.received += chunk

    def press_a_key(self):
        self.drain()
        os.write(self.master, b"x")

    def finish(self):
        """(whether the settings are as before, the bytes the terminal received)."""
        try:
            kept = termios.tcgetattr(self.end) == self.before
            self.drain()
            return kept, self.received
        finally:
            os.close(self.master)
            os.close(self.end)


def settings_put_back_refused(calls):
    """Whether a call that was to put a terminal's settings back as they were
    at the start was made to fail (an interrupted one is to be made again)."""
    first = {}
    for name, rest, error, hit in calls:
        if name != "ioctl":
            continue
        settings = re.search(r"\{c_iflag=.*?\}", rest)
        if not settings:
            continue
        fd = rest.split(",")[0]
        if "TCGETS" in rest and error is None:
            first.setdefault(fd, settings.group(0))
        elif ("TCSETS" in rest and hit and error != "EINTR" and
              first.get(fd) == settings.group(0)):
            return True
    return False


class Sweep:
    """Runs cases in a directory of their own each, below one temporary directory."""

    def __init__(self, base):
        self.base = base
        self.counter = 0
        self.lock = threading.Lock()

    def next_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def run(self, scenario, injections=(), trace_calls=None):
        """Runs kestrin once, `injections` as (call, error, when); returns the
        Outcome, the number of the run and its calls as parse_trace() gives them."""
        number = self.next_number()
        place = os.path.join(self.base, str(number))
        work = os.path.join(place, "work")
        os.makedirs(work)
        with open(os.path.join(work, "messages"), "wb") as f:
            f.write(MESSAGES)
        log = os.path.join(work, log_name(number))
        if scenario.log is not None:
            with open(log, "wb") as f:
                f.write(scenario.log)
        trace = os.path.join(place, "trace")
        strace = ["strace", "-f", "-qq", "-y", "-o", trace]
        if trace_calls:
            strace += ["-e", "trace=" + ",".join(sorted(trace_calls))]
        for call, error, when in injections:
            strace += ["-e", f"inject={call}:error={error}:when={when}"]
        args = command([f"/O{log_name(number).upper()}"])
        env = child_environment()
        terminal = None
        streams = {"stdin": subprocess.DEVNULL}
        if scenario.serial:
            terminal = Terminal(serial=True)
            args = command([SERIAL_OPTIONS])
            env["KESTRIN_COM1"] = os.ttyname(terminal.end)
        elif scenario.prompt:
            terminal = Terminal(serial=False)
            args = command(["/MNOSUCH"])
            streams = {"stdin": terminal.end, "stdout": terminal.end}
        limited = ["sh", "-c", f'ulimit -v {MEMORY_LIMIT_KIB} && exec "$@"', "sh"]
        holder = None
        if scenario.held:
            holder = os.open(log, os.O_RDWR)
            fcntl.lockf(holder, fcntl.LOCK_EX)
        with open(os.path.join(place, "stdout"), "wb") as out:
            process = subprocess.Popen(limited + strace + ["--"] + args, cwd=work, env=env,
                                       **{"stdout": out, **streams}, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
            try:
                if holder is not None:
                    try:
                        process.wait(timeout=HOLD_SECONDS)
                    except subprocess.TimeoutExpired:
                        pass
                    os.close(holder)  # which lets the lock go
                    holder = None
                if scenario.prompt:
                    # Keys typed before the prompt's pause ends are thrown away.
                    deadline = time.monotonic() + RUN_TIMEOUT
                    while process.poll() is None and time.monotonic() < deadline:
                        terminal.press_a_key()
                        time.sleep(KEY_INTERVAL)
                status = process.wait(timeout=RUN_TIMEOUT)
                how = "exit" if status >= 0 else "signal"
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                process.wait()
                how, status = "timeout", None
            finally:
                if holder is not None:
                    os.close(holder)
        with open(os.path.join(place, "stdout"), "rb") as f:
            stdout = f.read()
        seen = terminal.finish() if terminal else None
        calls = parse_trace(trace)
        injected = [(name, first_descriptor_path(rest), error, rest)
                    for name, rest, error, hit in calls if hit]
        root_copy = os.path.join("/", log_name(number))
        at_root = os.path.lexists(root_copy)
        if at_root:
            os.remove(root_copy)
        data = None
        if os.path.lexists(log):
            with open(log, "rb") as f:
                data = f.read()
        others = sorted(set(os.listdir(work)) - {"messages", log_name(number)})
        return (Outcome(how, status, data, others, injected, stdout, at_root, seen,
                        settings_put_back_refused(calls)), number, calls)


def line_added(before, after):
    """Whether `after` is `before` and one whole log line of this run."""
    return (after is not None and len(after) == len(before) + LOG_LINE_LENGTH and
            after.startswith(before) and LINE.fullmatch(after[len(before):]) is not None)


def check(case, outcome, sweep):
    """The invariants a faulted run must keep; returns what it broke."""
    scenario = case.scenario
    broke = []
    if outcome.how != "exit":
        broke.append("ended by a signal" if outcome.how == "signal" else "did not end")
    if outcome.at_root:
        broke.append("made the log at the root of the file system")
    if outcome.others:
        broke.append(f"left {outcome.others} behind")
    if outcome.terminal:
        kept, received = outcome.terminal
        # Settings that the kernel refuses to put back stay as they are.
        if not kept and not outcome.settings_put_back_refused:
            broke.append("the terminal's settings were not put back")
        if scenario.serial and outcome.status == 0 and not SERIAL_LINE.fullmatch(received):
            broke.append(f"status 0, and the line received {received!r}")
        if scenario.prompt and (outcome.status == 0 or outcome.log is not None):
            broke.append(f"status {outcome.status} without the message file")
    if broke or outcome.terminal:
        return broke
    old = scenario.log or b""
    kept = scenario.kept if scenario.kept is not None else old
    first = outcome.injected[0] if outcome.injected else None
    if first and first[0] in ("write", "fdatasync") and first[1].endswith(".log"):
        # The line's write-out or flush failing: a full disk, a quota or the
        # size limit is "Disk full", anything else an access error.
        wanted = {"EINTR": 0, "ENOSPC": 61, "EDQUOT": 61, "EFBIG": 61}.get(first[2], 75)
        if outcome.status != wanted:
            broke.append(f"{first[0]} failing with {first[2]} ended {outcome.status}, "
                         f"not {wanted}")
    if outcome.status == 0:
        # A run that could not lock the log writes unlocked and leaves a power
        # cut's damage alone: another node may be writing there.
        if not (line_added(kept, outcome.log) or
                (scenario.repaired is not None and line_added(old, outcome.log))):
            broke.append(f"status 0 without exactly one whole line more: {outcome.log!r}")
        return broke
    as_before = [scenario.log, scenario.repaired] if scenario.log is not None else [None, b""]
    if outcome.log in as_before:
        return broke
    # The put-back itself struck: what it leaves must hold no more than the
    # line, and the next run without faults must end with 0 and leave whole
    # lines after what the log held before.
    put_back_struck = (len([hit for hit in outcome.injected if hit[1].endswith(".log")]) >= 2 and
                       outcome.injected[-1][0] in PUT_BACK_CALLS)
    if not put_back_struck:
        broke.append(f"status {outcome.status} and the log changed: {outcome.log!r}")
        return broke
    left = outcome.log if outcome.log is not None else b""
    if not left.startswith(kept) or len(left) > len(old) + LOG_LINE_LENGTH:
        broke.append(f"the failed put-back left {left!r}")
    again = rerun(scenario, left, sweep)
    if again.status != 0 or not whole_lines_after(kept, again.log):
        broke.append(f"the failed put-back left {left!r}, and the next run ended "
                     f"{again.status} with {again.log!r}")
    return broke


def whole_lines_after(kept, log):
    """Whether `log` is `kept` and then one or two whole log lines."""
    if log is None or not log.startswith(kept):
        return False
    tail = log[len(kept):]
    return (len(tail) in (LOG_LINE_LENGTH, 2 * LOG_LINE_LENGTH) and
            all(LINE.fullmatch(tail[at:at + LOG_LINE_LENGTH])
                for at in range(0, len(tail), LOG_LINE_LENGTH)))


def rerun(scenario, log, sweep):
    outcome, _, _ = sweep.run(Scenario(scenario.name + ", again", log))
    return outcome


def put_back_cases(scenario, calls, start_up):
    """The compound cases: the line's write-out or its flush fails, then the
    put-back's calls fail too, from each one on."""
    cases = []
    on_log = [i for i, c in enumerate(calls) if first_descriptor_path(c[1]).endswith(".log")]
    for cause_call, cause_error in PUT_BACK_CAUSES:
        positions = [i for i in on_log if calls[i][0] == cause_call]
        if not positions:
            continue
        # The line's write is the last write to the log, the flush the first.
        at = positions[-1] if cause_call == "write" else positions[0]
        before = Counter(c[0] for c in calls[:at + 1])
        cause = (cause_call, cause_error, start_up[cause_call] + before[cause_call])
        for name in PUT_BACK_CALLS:
            if name == cause_call:
                continue  # one injection per call: its mode "from then on" covers it
            for error in ("EIO", "ENOSPC"):
                for persistent in (False, True):
                    cases.append(Case(scenario, name, error, start_up[name] + before[name] + 1,
                                      persistent, cause=cause))
    return cases


def lock_wait(calls):
    """The slice of `calls` from the lock try that found the log held to the
    first look at its end after the wait, or None."""
    start = next((i for i, c in enumerate(calls) if c[0] == "fcntl" and "F_SETLK," in c[1] and
                  c[2] is not None), None)
    if start is None:
        return None
    end = next((i for i in range(start, len(calls)) if calls[i][0] == "lseek"), len(calls))
    return slice(start, end)


def from_the_log(calls):
    """The slice of `calls` from the first one that names the log on."""
    start = next((i for i, c in enumerate(calls) if ".log" in c[1]), None)
    return None if start is None else slice(start, len(calls))


def key_prompt(calls):
    """The slice of `calls` from the first change of standard input's settings
    to the end, or None."""
    start = next((i for i, c in enumerate(calls) if c[0] == "ioctl" and
                  c[1].startswith("0<") and "TCSETS" in c[1]), None)
    return None if start is None else slice(start, len(calls))


def strace_missing():
    """Why the sweep cannot run here, or None."""
    if emulated():
        return "the run goes through an emulator, whose own calls strace would see"
    if not shutil.which("strace"):
        return "strace is not installed"
    with tempfile.TemporaryDirectory() as place:
        done = subprocess.run(["strace", "-qq", "-o", os.path.join(place, "trace"), "-e",
                               "inject=getpid:error=EPERM:when=1", "--", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            return "strace cannot trace here: " + done.stderr.decode(errors="replace").strip()
    return None


class EverySystemCallMayFail(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = strace_missing()
        if why:
            raise unittest.SkipTest(why)
        if loads_libraries(command([])[-1]):
            raise unittest.SkipTest("the sweep is of the static release build: this one loads "
                                    "libraries (a sanitizer build), whose own calls would fail")

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ksweep")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.sweep = Sweep(self.base)

    def clean_calls(self, scenario):
        """The calls of a run without faults after the start-up, by name, with
        the number of calls of that name made during the start-up."""
        outcome, _, calls = self.sweep.run(scenario)
        self.assertEqual(outcome.how, "exit")
        self.assertEqual(outcome.status, 53 if scenario.prompt else 0, outcome.stdout)
        if scenario.serial or scenario.prompt:
            self.assertEqual(check(Case(scenario, "", "", 0, False), outcome, self.sweep), [])
        else:
            self.assertTrue(line_added(scenario.kept if scenario.kept is not None else
                                       (scenario.log or b""), outcome.log), outcome.log)
        start_up = Counter()
        index = 0
        while index < len(calls) and calls[index][0] in START_UP:
            start_up[calls[index][0]] += 1
            index += 1
        after = [c for c in calls[index:] if c[0] not in NO_RETURN]
        return after, start_up

    def test_every_call_with_every_error_at_every_n(self):
        jobs = []
        for scenario in SCENARIOS:
            calls, start_up = self.clean_calls(scenario)
            if scenario.held or scenario.prompt or scenario.from_the_log:
                # The rest of the run is the one of the log of two lines, or
                # of a missing message file.
                window = (lock_wait(calls) if scenario.held else
                          key_prompt(calls) if scenario.prompt else from_the_log(calls))
                if not window:
                    print(f"\n{scenario.name}: the run did not wait, so its wait is not swept")
                    continue
                for name, _, _, _ in calls[:window.start]:
                    start_up[name] += 1
                calls = calls[window]
            for name in dict.fromkeys(c[0] for c in calls):
                if name in CANNOT_FAIL or (scenario.prompt and name in SWEPT_ON_THE_LINE):
                    continue
                errors = ERRORS.get(name, UNKNOWN_CALL_ERRORS)
                if scenario.serial or scenario.prompt:
                    errors = TERMINAL_ERRORS.get(name, errors)
                for error in errors:
                    for persistent in (False, True):
                        if persistent and error in TRANSIENT_ONLY:
                            continue
                        jobs.append(Case(scenario, name, error, start_up[name] + 1, persistent))
            if not (scenario.held or scenario.serial or scenario.prompt):
                jobs += put_back_cases(scenario, calls, start_up)
        results = self.sweep_all(jobs)
        self.report(results)

    def sweep_all(self, jobs):
        """Runs every case of every sweep line, N after N until no fault is
        injected; returns {(call, error, mode): Row}."""
        table = defaultdict(Row)
        lock = threading.Lock()

        def sweep_line(job):
            n = job.n
            while True:
                case = Case(job.scenario, job.call, job.error, n, job.persistent, job.cause)
                calls = {c for c, _, _ in case.injections()}
                outcome, number, _ = self.sweep.run(job.scenario, case.injections(), calls)
                hits = [hit for hit in outcome.injected if hit[0] == job.call]
                if not hits:
                    break
                broke = check(case, outcome, self.sweep)
                known = known_breach(case, outcome) if broke else None
                with lock:
                    row = table[(job.call, job.error, case.mode)]
                    row.runs += 1
                    if known:
                        row.known.append((known, f"{case.describe(number)}: {'; '.join(broke)}"))
                    elif broke:
                        row.failures.append(f"{case.describe(number)}: {'; '.join(broke)}")
                n += 1

        # A lock refused for good costs its 10 s wait, and each run at the key
        # prompt its pause: those lines go first.
        jobs = sorted(jobs, key=lambda job: (
            not (job.call == "fcntl" and job.persistent and job.error in ("EAGAIN", "EACCES")),
            not job.scenario.prompt))
        workers = max(2, min(6, (os.cpu_count() or 2) // 2))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for future in [pool.submit(sweep_line, job) for job in jobs]:
                future.result()
        return table

    def report(self, table):
        lines = [f"{'call':<14} {'error':<10} {'mode':<22} {'runs':>5} {'failures':>8}"]
        for (call, error, mode), row in sorted(table.items()):
            known = f"  + {len(row.known)} known breach" if row.known else ""
            lines.append(f"{call:<14} {error:<10} {mode:<22} {row.runs:>5} "
                         f"{len(row.failures):>8}{known}")
        failures = [f for row in table.values() for f in row.failures]
        known = [k for row in table.values() for k in row.known]
        lines.append(f"{sum(row.runs for row in table.values())} faulted runs, "
                     f"{len(failures)} failures, {len(known)} known breaches")
        unknown = sorted({call for call, _, _ in table if call not in ERRORS})
        if unknown:
            lines.append(f"calls the table of errors does not know yet, swept with "
                         f"{', '.join(UNKNOWN_CALL_ERRORS)}: {', '.join(unknown)}")
        for breach in KNOWN_BREACHES:
            met = [text for name, text in known if name == breach.__name__]
            lines.append(f"known breach {breach.__name__}: {len(met)} cases, such as")
            lines += ["  " + text for text in met[:2]]
        print("\n" + "\n".join(lines))
        self.assertEqual(failures, [], "\n".join(failures[:40]))
        for breach in KNOWN_BREACHES:
            self.assertIn(breach.__name__, {name for name, _ in known},
                          "no case meets this known breach any more: remove it from "
                          "KNOWN_BREACHES")


if __name__ == "__main__":
    unittest.main()
