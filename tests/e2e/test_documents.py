"""The documents' examples run: every shell session that the Markdown files at
the top of the tree and the manual page show (a block of lines that starts
with "$ ") runs with an installed kestrin first on PATH, and its output must
be what the document shows.

Each session runs as one POSIX shell script, with standard input from
/dev/null, no KESTRIN_ variable and LC_ALL=C, in a fresh directory that stands for /srv/bbs: "/srv/bbs" in a
command is that directory, and that directory in the output is shown as
/srv/bbs (C:\\srv\\bbs as a DOS name). It holds the sample message file as `messages` and again as
`BBS/NODES.DAT`, as a BBS that ran in an emulator with /srv/bbs as C: keeps
it. Before the comparison line ends CR LF become LF, and time and date texts
(also the digits of od's dump of a log line) are masked, and blanks at
the end of a line do not count.

A document whose first session makes the board folder ("mkdir -p /srv/bbs")
is read as typed from top to bottom: all its sessions run one after another
as one script in one shell, starting in an empty directory, so each finds the
files, the working directory and the variables that the ones before it left.
The README is such a document.

The sessions run once for each way of installing that the documents name:
`cmake --install` to a prefix of the test's own (as any user can), and, as
root in a private mount namespace whose /usr and /usr/local hold only that
install, the package at /usr, `cmake --install` at /usr/local and the
tarball's INSTALL. There the installed README and man page are the ones that
run, and every document path that the installed man page names must exist:
a path that holds for one way of installing only fails the others.
"""
import glob
import gzip
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from kestrin_e2e import child_environment, command, emulated, under_runner

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SAMPLE = os.path.join(TOP, "examples", "messages")
STANDS_FOR = "/srv/bbs"
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"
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


def build_directory():
    """The CMake build whose program KESTRIN_BIN is (it sits at the build's top)."""
    binary = command([])[-1]
    build = os.path.dirname(os.path.abspath(binary))
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        raise unittest.SkipTest(f"{binary} is not the program at the top of a CMake build")
    return build


def packaging_build():
    """Whether the build is configured as debian/rules configures the package's
    (KESTRIN_DEBIAN_PACKAGE): its `cmake --install` is a step of debhelper,
    whose compressed README and copyright file its man page names."""
    with open(os.path.join(build_directory(), "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^KESTRIN_DEBIAN_PACKAGE:BOOL=(ON|TRUE|1|YES)$", f.read(),
                         re.MULTILINE | re.IGNORECASE) is not None


def quiet(args, **kwargs):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kwargs)


# The sessions run the build as `cmake --install` and the release scripts put
# it in place, which takes CMake (a machine that only runs the tests may lack it).
NO_CMAKE = None if shutil.which("cmake") else "needs cmake: the documents run the build as it installs"


def cmake_install(stage, prefix):
    """`cmake --install` of the build to `prefix`, below `stage` (DESTDIR)."""
    quiet(["cmake", "--install", build_directory(), "--prefix", prefix],
          env=dict(os.environ, DESTDIR=stage))


def release_script():
    with open(os.path.join(TOP, "tools", "release"), encoding="utf-8") as f:
        return f.read()


def tarball_install_lines():
    """The commands of the tarball's INSTALL that put its files in place."""
    note = release_script().split("install_note() {", 1)[1].split("\nEOF\n", 1)[0]
    return [line.strip() for line in note.splitlines() if line.strip().startswith("install ")]


def tarball_install(stage):
    """The tarball as tools/release makes it, installed by its INSTALL's commands
    with / at `stage`."""
    unpacked = tempfile.mkdtemp(prefix="kdoctar")
    try:
        shutil.copy(command([])[-1], os.path.join(unpacked, "kestrin"))
        # Its man page, written as tools/release writes it.
        man = re.search(r'cmake "-DIN=[^"]*" "-DOUT=[^"]*" \\\n\s*"-DVERSION=[^"]*" (.*?) \\\n\s*'
                        r'(.*?) -P', release_script())
        defines = shlex.split(man.group(1) + " " + man.group(2))
        quiet(["cmake", "-DIN=" + os.path.join(TOP, "doc", "kestrin.1.in"),
               "-DOUT=" + os.path.join(unpacked, "kestrin.1"), "-DVERSION=" + version()]
              + defines + ["-P", os.path.join(TOP, "cmake", "man-page.cmake")])
        for name in ("README.md", "LICENSE"):
            shutil.copy(os.path.join(TOP, name), unpacked)
        shutil.copytree(os.path.join(TOP, "examples"), os.path.join(unpacked, "examples"))
        for line in tarball_install_lines():
            quiet(["/bin/sh", "-c", line.replace("/usr/local", stage + "/usr/local")],
                  cwd=unpacked)
    finally:
        shutil.rmtree(unpacked, True)


def version():
    with open(os.path.join(TOP, "debian", "changelog"), encoding="utf-8") as f:
        return re.match(r"kestrin \(([^)]*)\)", f.readline()).group(1)


def package_install(stage):
    """The Debian package unpacked at `stage`: the one built for this machine
    (KESTRIN_DEB, or build/packages as ./check leaves it) when there is one,
    else the package's layout as debian/rules makes it from this build.
    Returns which of the two."""
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=False).stdout.strip()
    deb = os.environ.get("KESTRIN_DEB") or os.path.join(
        TOP, "build", "packages", f"kestrin_{version()}_{arch}.deb")
    if os.path.exists(deb) and not emulated():
        quiet(["dpkg-deb", "-x", deb, stage])
        return "the built package"
    cmake_install(stage, "/usr")
    docs = os.path.join(stage, "usr", "share", "doc", "kestrin")
    if os.path.exists(os.path.join(docs, "LICENSE")):
        os.remove(os.path.join(docs, "LICENSE"))
    shutil.copy(os.path.join(TOP, "debian", "copyright"), os.path.join(docs, "copyright"))
    man = os.path.join(stage, "usr", "share", "man", "man1", "kestrin.1")
    quiet(["cmake", "-DIN=" + os.path.join(TOP, "doc", "kestrin.1.in"), "-DOUT=" + man,
           "-DVERSION=" + version(), "-DDOCDIR=/usr/share/doc/kestrin", "-DREADME=README.md.gz",
           "-DLICENCE=copyright", "-P", os.path.join(TOP, "cmake", "man-page.cmake")])
    for path in (os.path.join(docs, "README.md"), man):
        with open(path, "rb") as f, gzip.GzipFile(path + ".gz", "wb", 9, mtime=0) as z:
            z.write(f.read())
        os.remove(path)
    return "the package's layout"


def installed(stage, prefix):
    """The README and the man page of the install below `stage`, as text."""
    found = {}
    for name, path in (("README.md", "share/doc/kestrin/README.md"),
                       ("kestrin.1", "share/man/man1/kestrin.1")):
        full = os.path.join(stage + prefix, path)
        if os.path.exists(full + ".gz"):
            with gzip.open(full + ".gz", "rt", encoding="utf-8") as f:
                found[name] = f.read()
        else:
            with open(full, encoding="utf-8") as f:
                found[name] = f.read()
    return found


def wrap_for_runner(bin_dir):
    """Under an emulator, `kestrin` in `bin_dir` runs the installed program
    through it."""
    run = command([])
    if len(run) == 1:
        return
    program = os.path.join(bin_dir, "kestrin")
    os.rename(program, program + ".real")
    with open(program, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexec " + " ".join(shlex.quote(a) for a in run[:-1]) +
                ' "$(dirname "$0")/kestrin.real" "$@"\n')
    os.chmod(program, 0o755)


# Run as root by unshare in a private mount namespace: /usr becomes an overlay
# of itself that holds no other kestrin, /usr/local an empty tmpfs, then the
# install below the stage ($1) is copied in and the session ($3) runs.
PRIVATE_ROOT = r"""set -e
mount -t tmpfs kdoc "$2"
mkdir "$2/upper" "$2/work"
mount -t overlay kdoc -o "lowerdir=/usr,upperdir=$2/upper,workdir=$2/work" /usr
rm -rf /usr/bin/kestrin /usr/share/doc/kestrin /usr/share/man/man1/kestrin.1*
mount -t tmpfs kdoc /usr/local
cp -a "$1/usr/." /usr/
set +e
exec /bin/sh "$3"
"""


class SessionRunner:
    """Runs the steps of sessions as one script in a board folder."""

    def __init__(self, test, path, stage=None):
        self.test, self.path, self.stage = test, path, stage

    def run(self, steps, empty=False):
        """The output of each step of a session, run as one script; in an
        empty directory when `empty`, else in a board folder with the sample."""
        root = tempfile.mkdtemp(prefix="kdoc")
        self.test.addCleanup(shutil.rmtree, root, True)
        here = os.path.realpath(root)
        if not empty:
            shutil.copy(SAMPLE, os.path.join(here, "messages"))
            os.makedirs(os.path.join(here, "BBS"))
            shutil.copy(SAMPLE, os.path.join(here, "BBS", "NODES.DAT"))
        script = []
        for cmd, _ in steps:
            # The mark keeps the status of the step before it for `$?`.
            script.append(f"__s=$?; printf '%s\\n' '{MARK}'; (exit $__s)")
            script.append(cmd.replace(STANDS_FOR, here))
        scripts = tempfile.mkdtemp(prefix="kdocsh")
        self.test.addCleanup(shutil.rmtree, scripts, True)
        session = os.path.join(scripts, "session.sh")
        with open(session, "w", encoding="utf-8") as f:
            f.write("\n".join(script) + "\n")
        env = {k: v for k, v in child_environment().items() if not k.startswith("KESTRIN_")}
        env["LC_ALL"] = "C"
        env["PATH"] = self.path
        if self.stage is None:
            args = ["/bin/sh", session]
        else:
            scratch = os.path.join(scripts, "scratch")
            os.mkdir(scratch)
            args = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    PRIVATE_ROOT, "sh", self.stage, scratch, session]
        done = subprocess.run(args, cwd=here, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                              check=False)
        out = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n").replace(here, STANDS_FOR)
        # The directory as a DOS name, C:\TMP\... below the host root.
        out = out.replace(here.replace("/", "\\"), STANDS_FOR.replace("/", "\\"))
        return out.split(MARK + "\n")[1:]


def check_documents(test, runner, paths, way):
    """Runs every session of the documents at `paths` with `runner`, each
    compared with what the document shows; returns how many steps ran."""
    count = 0
    for path in paths:
        found = sessions(path)
        in_order = bool(found) and found[0][1][0][0].startswith(MAKES_THE_BOARD)
        # (line number, command, expected output) of each step, in runs:
        # one run for a document typed in order, else one run a session.
        runs = [[(start, cmd, out) for start, steps in found for cmd, out in steps]] \
            if in_order else [[(start, cmd, out) for cmd, out in steps] for start, steps in found]
        name = os.path.basename(path)
        for run in runs:
            outputs = runner.run([(cmd, out) for _, cmd, out in run], empty=in_order)
            for (start, cmd, expected), actual in zip(run, outputs):
                count += 1
                typed = " (its sessions run in order, in one shell)" if in_order else ""
                with test.subTest(f"{way}: {name}:{start}{typed}: $ {cmd}"):
                    test.assertEqual(masked(actual), masked(expected))
            test.assertEqual(len(outputs), len(run), f"{way}: {name}:{run[0][0]}")
    return count


def missing_named_paths(man_text, stage):
    """The documents that the man page names (below /usr) which the install at
    `stage` lacks."""
    named = set(re.findall(r"/usr/[A-Za-z0-9_./-]*[A-Za-z0-9_]", man_text))
    return sorted(p for p in named if "/share/doc/" in p and not os.path.exists(stage + p))


@unittest.skipIf(under_runner(), "the sessions are POSIX shell sessions")
class DocumentSessionsTest(unittest.TestCase):
    """The tree's documents, with kestrin installed by `cmake --install
    --prefix` to a folder of the test's own."""

    @unittest.skipIf(NO_CMAKE, NO_CMAKE)
    def test_every_session_prints_what_the_document_shows(self):
        prefix = os.path.realpath(tempfile.mkdtemp(prefix="kdocprefix"))
        self.addCleanup(shutil.rmtree, prefix, True)
        cmake_install("", prefix)
        wrap_for_runner(os.path.join(prefix, "bin"))
        runner = SessionRunner(self, os.path.join(prefix, "bin") + os.pathsep + SYSTEM_PATH)
        count = check_documents(self, runner, documents(), f"cmake --install --prefix {prefix}")
        self.assertGreater(count, 0, "no session found in the documents")
        if not packaging_build():
            man = installed("", prefix)["kestrin.1"]
            self.assertEqual(missing_named_paths(man, ""), [])
            self.assertIn(prefix + "/share/doc/kestrin/LICENSE", man)

    def test_the_readme_is_typed_in_order_from_its_first_session(self):
        found = sessions(os.path.join(TOP, "README.md"))
        self.assertTrue(found and found[0][1][0][0].startswith(MAKES_THE_BOARD),
                        "the README's first session must make the board folder it uses")

    def test_the_readme_installs_a_tarball_as_its_install_note_does(self):
        name = f"kestrin-{version()}-linux-amd64"
        block = readme_block([f"tar -xzf {name}.tar.gz && cd {name}"])
        self.assertEqual([l for l in block if l.startswith("install ")], tarball_install_lines())


def can_make_private_roots():
    """Why a private root cannot be made here, or None when it can."""
    if os.geteuid() != 0:
        return "needs root: a private mount namespace whose /usr holds one install"
    if not shutil.which("unshare"):
        return "needs unshare (util-linux)"
    probe = tempfile.mkdtemp(prefix="kdocprobe")
    try:
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             'mount -t tmpfs kdoc "$1" && mkdir "$1/u" "$1/w" && mount -t overlay kdoc '
             '-o "lowerdir=/usr,upperdir=$1/u,workdir=$1/w" /usr', "sh", probe],
            capture_output=True, check=False)
    finally:
        shutil.rmtree(probe, True)
    if done.returncode != 0:
        return "no private mount namespace with an overlay of /usr here: " + \
            done.stderr.decode(errors="replace").strip()
    return None


@unittest.skipIf(under_runner(), "the sessions are POSIX shell sessions")
class InstallsTest(unittest.TestCase):
    """For each way of installing that the documents name, a root where only
    that install was made: its own README and man page run there, and every
    document the man page names is there."""

    def setUp(self):
        why = can_make_private_roots()
        if why:
            self.skipTest(why)

    @unittest.skipIf(NO_CMAKE, NO_CMAKE)
    def test_each_way_of_installing_keeps_its_documents_true(self):
        ways = [("the package", "/usr", package_install),
                ("cmake --install", "/usr/local", lambda stage: cmake_install(stage, "/usr/local")),
                ("the tarball's INSTALL", "/usr/local", tarball_install)]
        if packaging_build():
            # debhelper's step, not a user's install.
            del ways[1]
        for way, prefix, install in ways:
            stage = tempfile.mkdtemp(prefix="kdocstage")
            self.addCleanup(shutil.rmtree, stage, True)
            made = install(stage) or way
            wrap_for_runner(os.path.join(stage + prefix, "bin"))
            texts = installed(stage, prefix)
            with self.subTest(f"{made}: the man page names only what it installed"):
                self.assertEqual(missing_named_paths(texts["kestrin.1"], stage), [])
                self.assertIn(prefix + "/share/doc/kestrin/examples/logrotate", texts["kestrin.1"])
            pages = tempfile.mkdtemp(prefix="kdocpages")
            self.addCleanup(shutil.rmtree, pages, True)
            for name, text in texts.items():
                with open(os.path.join(pages, name), "w", encoding="utf-8") as f:
                    f.write(text)
            runner = SessionRunner(self, SYSTEM_PATH, stage)
            check_documents(self, runner, [os.path.join(pages, n) for n in sorted(texts)],
                            f"{made} at {prefix}")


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
