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


if __name__ == "__main__":
    unittest.main()
