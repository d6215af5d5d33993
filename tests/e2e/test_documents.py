"""The documents' examples run: every shell session that the Markdown files at
the top of the tree and the manual page show (a block of lines that starts
with "$ ") runs with the built kestrin first on PATH, and its output must be
what the document shows.

Each session runs as one POSIX shell script, with standard input from
/dev/null, no KESTRIN_ variable and LC_ALL=C, in a fresh directory that stands for /srv/bbs: "/srv/bbs" in a
command is that directory, and that directory in the output is shown as
/srv/bbs (C:\srv\bbs as a DOS name). It holds the sample message file as `messages` and again as
`BBS/NODES.DAT`, as a BBS that ran in an emulator with /srv/bbs as C: keeps
it. Before the comparison line ends CR LF become LF, and time and date texts
(also the digits of od's dump of a log line) are masked, and blanks at
the end of a line do not count. The package's sample message file
(/usr/share/doc/kestrin/examples/messages) is the tree's.

A document whose first session makes the board folder ("mkdir -p /srv/bbs")
is read as typed from top to bottom: all its sessions run one after another
as one script in one shell, starting in an empty directory, so each finds the
files, the working directory and the variables that the ones before it left.
The README is such a document.
"""

import glob
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from kestrin_e2e import child_environment, command, under_runner

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SAMPLE = os.path.join(TOP, "examples", "messages")
STANDS_FOR = "/srv/bbs"
PACKAGED_SAMPLES = "/usr/share/doc/kestrin/examples/"
MAKES_THE_BOARD = "mkdir -p " + STANDS_FOR
MARK = "\x1e-- next command --\x1e"
CLOCK = re.compile(r"\d\d:\d\d:\d\d \d\d-\d\d-\d{4}")
OD_LINE = re.compile(r"^\d{7}(?= |$)")
FENCE = re.compile(r"^(```|~~~)")


def documents():
    return sorted(glob.glob(os.path.join(TOP, "*.md"))) + sorted(
        glob.glob(os.path.join(TOP, "doc", "*.[1-9].in")))


def roff_text(line):
    """A line of a manual page's example as it shows."""
    for escape, text in ((r"\e", "\\"), (r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'),
                         (r"\&", ""), (r"\(rs", "\\")):
        line = line.replace(escape, text)
    return line


def example_blocks(path):
    """(line number, lines) of every literal block of the document."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    manual = not path.endswith(".md")
    blocks, current, start = [], None, 0
    for number, line in enumerate(lines, 1):
        opens = line.strip() in (".nf", ".EX") if manual else FENCE.match(line)
        closes = line.strip() in (".fi", ".EE") if manual else FENCE.match(line)
        if current is None and opens:
            current, start = [], number + 1
        elif current is not None and closes:
            blocks.append((start, current))
            current = None
        elif current is not None:
            current.append(roff_text(line) if manual else line)
    return blocks


def sessions(path):
    """(line number, [(command, expected output)]) of every session of the document."""
    found = []
    for start, block in example_blocks(path):
        if not block or not block[0].startswith("$ "):
            continue
        steps = []
        for line in block:
            if line.startswith("$ "):
                steps.append((line[2:], []))
            else:
                steps[-1][1].append(line)
        found.append((start, [(cmd, "".join(l + "\n" for l in out)) for cmd, out in steps]))
    return found


def masked(text):
    text = CLOCK.sub("hh:mm:ss mm-dd-yyyy", text)
    lines = []
    # A document cannot be relied on to keep blanks at the end of a line.
    for line in (l.rstrip(" ") for l in text.split("\n")):
        if OD_LINE.match(line):
            line = re.sub(r"(?<= )\d(?= |$)", "#", line)
        lines.append(line)
    return "\n".join(lines)


@unittest.skipIf(under_runner(), "the sessions are POSIX shell sessions")
class DocumentSessionsTest(unittest.TestCase):

    def run_session(self, steps, empty=False):
        """The output of each step of a session, run as one script; in an
        empty directory when `empty`, else in a board folder with the sample."""
        root = tempfile.mkdtemp(prefix="kdoc")
        self.addCleanup(shutil.rmtree, root, True)
        here = os.path.realpath(root)
        if not empty:
            shutil.copy(SAMPLE, os.path.join(here, "messages"))
            os.makedirs(os.path.join(here, "BBS"))
            shutil.copy(SAMPLE, os.path.join(here, "BBS", "NODES.DAT"))
        samples = os.path.dirname(SAMPLE) + os.sep
        script = []
        for cmd, _ in steps:
            # The mark keeps the status of the step before it for `$?`.
            script.append(f"__s=$?; printf '%s\\n' '{MARK}'; (exit $__s)")
            script.append(cmd.replace(STANDS_FOR, here).replace(PACKAGED_SAMPLES, samples))
        run = command([])
        binary = run[-1]
        if len(run) > 1:
            # Another machine's build: `kestrin` on PATH runs it under its emulator.
            wrappers = tempfile.mkdtemp(prefix="kdocbin")
            self.addCleanup(shutil.rmtree, wrappers, True)
            binary = os.path.join(wrappers, "kestrin")
            with open(binary, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\nexec " + " ".join(shlex.quote(a) for a in run) + ' "$@"\n')
            os.chmod(binary, 0o755)
        env = {k: v for k, v in child_environment().items() if not k.startswith("KESTRIN_")}
        env["LC_ALL"] = "C"
        env["PATH"] = os.path.dirname(os.path.abspath(binary)) + os.pathsep + env.get("PATH", "")
        done = subprocess.run(["/bin/sh", "-c", "\n".join(script)], cwd=here, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60, check=False)
        out = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n").replace(here, STANDS_FOR)
        # The directory as a DOS name, C:\TMP\... below the host root.
        out = out.replace(here.replace("/", "\\"), STANDS_FOR.replace("/", "\\"))
        return out.split(MARK + "\n")[1:]

    def test_every_session_prints_what_the_document_shows(self):
        count = 0
        for path in documents():
            found = sessions(path)
            in_order = bool(found) and found[0][1][0][0].startswith(MAKES_THE_BOARD)
            # (line number, command, expected output) of each step, in runs:
            # one run for a document typed in order, else one run a session.
            runs = [[(start, cmd, out) for start, steps in found for cmd, out in steps]] \
                if in_order else [[(start, cmd, out) for cmd, out in steps]
                                  for start, steps in found]
            for run in runs:
                outputs = self.run_session([(cmd, out) for _, cmd, out in run], empty=in_order)
                for (start, cmd, expected), actual in zip(run, outputs):
                    count += 1
                    typed = " (its sessions run in order, in one shell)" if in_order else ""
                    with self.subTest(f"{os.path.relpath(path, TOP)}:{start}{typed}: $ {cmd}"):
                        self.assertEqual(masked(actual), masked(expected))
                self.assertEqual(len(outputs), len(run), f"{path}:{run[0][0]}")
        self.assertGreater(count, 0, "no session found in the documents")

    def test_the_readme_is_typed_in_order_from_its_first_session(self):
        found = sessions(os.path.join(TOP, "README.md"))
        self.assertTrue(found and found[0][1][0][0].startswith(MAKES_THE_BOARD),
                        "the README's first session must make the board folder it uses")


def readme_block(first_lines):
    """The README's literal block whose first lines are `first_lines`."""
    for _, block in example_blocks(os.path.join(TOP, "README.md")):
        if block[:len(first_lines)] == first_lines:
            return block
    raise AssertionError(f"README.md has no block that starts {first_lines!r}")


@unittest.skipIf(under_runner(), "the login script is a POSIX shell script")
class LoginScriptTest(unittest.TestCase):
    """The README's login script, run as printed (with its board folder in a
    fresh directory and a logger that keeps what it is given): the node must be
    one digit, and a failed run's lines and status go to syslog."""

    def setUp(self):
        root = tempfile.mkdtemp(prefix="klogin")
        self.addCleanup(shutil.rmtree, root, True)
        self.here = os.path.realpath(root)
        os.makedirs(os.path.join(self.here, "BBS"))
        shutil.copy(SAMPLE, os.path.join(self.here, "BBS", "NODES.DAT"))
        bin_dir = os.path.join(self.here, "bin")
        os.makedirs(bin_dir)
        script = "\n".join(readme_block(["#!/bin/sh", "# login-node NODE: log the caller of "
                                                    "NODE (one digit), as LOGIN.BAT did in the"]))
        self.write_program(os.path.join(bin_dir, "login-node"),
                           script.replace(STANDS_FOR, self.here) + "\n")
        self.logged = os.path.join(self.here, "logged")
        self.write_program(os.path.join(bin_dir, "logger"),
                           '#!/bin/sh\nprintf \'logger %s\\n\' "$*" >>"$LOGGED"; cat >>"$LOGGED"\n')
        run = command([])
        kestrin = os.path.join(bin_dir, "kestrin")
        self.write_program(kestrin, "#!/bin/sh\nexec " + " ".join(shlex.quote(a) for a in run) +
                           ' "$@"\n')
        self.env = {k: v for k, v in child_environment().items() if not k.startswith("KESTRIN_")}
        self.env.update(LC_ALL="C", LOGGED=self.logged,
                        PATH=bin_dir + os.pathsep + self.env.get("PATH", ""))

    @staticmethod
    def write_program(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def login_node(self, *args):
        """Runs the script under umask 022; returns (status, stdout and stderr)."""
        done = subprocess.run(["/bin/sh", "-c", 'umask 022; exec login-node "$@"', "sh", *args],
                              cwd=self.here, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        return done.returncode, done.stdout.decode("latin-1")

    def logged_text(self):
        if not os.path.exists(self.logged):
            return ""
        with open(self.logged, encoding="latin-1") as f:
            return f.read()

    def test_a_node_that_is_not_one_digit_is_refused(self):
        # "/N10" would log node 1, "/Nx", "/N" and "/N03" node 0, each with status 0.
        for args in (["10"], ["x"], [""], [], ["03"]):
            with self.subTest(args=args):
                status, output = self.login_node(*args)
                self.assertEqual(status, 2, output)
                shown = args[0] if args else ""
                self.assertEqual(output, f"login-node: the node is one digit, 0 to 9, "
                                         f"not '{shown}'\n")
                self.assertEqual(sorted(os.listdir(os.path.join(self.here, "BBS"))),
                                 ["NODES.DAT"])
                self.assertEqual(self.logged_text(), "")

    def test_a_run_logs_quietly_and_a_failure_goes_to_syslog(self):
        status, output = self.login_node("3")
        self.assertEqual((status, output), (0, ""))
        log = os.path.join(self.here, "BBS", "callers.log")
        with open(log, "rb") as f:
            self.assertRegex(f.read(), rb"^Alan Turing {21}\d\d:\d\d:\d\d \d\d-\d\d-\d{4}\r\n$")
        # umask 002: the other nodes' users of the group may append to it.
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o664)
        self.assertEqual(self.logged_text(), "")

        os.remove(os.path.join(self.here, "BBS", "NODES.DAT"))
        status, output = self.login_node("3")
        self.assertEqual((status, output), (53, ""))
        # As in the sessions, blanks at the end of a line do not count.
        shown = readme_block(["node 3: Using MESSAGE file C:\\BBS\\NODES.DAT"])
        self.assertEqual([l.rstrip(" ") for l in self.logged_text().split("\n")],
                         ["logger -t kestrin"] + shown + [""])


if __name__ == "__main__":
    unittest.main()
