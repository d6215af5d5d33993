"""The dry run (--explain) and the help switches: they tell, and touch nothing."""

import os
import re
import shutil
import subprocess
import unittest

from kestrin_e2e import (HAS_PROC, KestrinTestCase, Sandbox, child_environment, command,
                         free_ids, message_file, shared_command, under_runner)

NAMES = ["SYSOP"] + [f"Caller {i}" for i in range(1, 10)]
NODES = message_file(NAMES)


def snapshot(box):
    """Every entry below the sandbox with its bytes and modification time."""
    found = {}
    for root, dirs, files in os.walk(box.dir):
        for name in dirs + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            data = box.read(os.path.relpath(path, box.dir)) if name in files else None
            found[os.path.relpath(path, box.dir)] = (data, info.st_mtime_ns, info.st_mode)
    return found


class HelpTest(KestrinTestCase):

    def test_every_help_switch_prints_the_usage_and_leaves_the_log_alone(self):
        self.box.write("messages", NODES)
        self.box.write("mylog.txt", b"old\r\n")
        before = snapshot(self.box)
        outputs = set()
        for arg in ("--help", "-h", "/?"):
            with self.subTest(arg):
                status, stdout = self.box.run(arg)
                self.assertEqual(status, 0)
                self.assertTrue(stdout.startswith(b"Usage: kestrin [/Nn]"), stdout)
                outputs.add(stdout)
        self.assertEqual(len(outputs), 1)
        self.assertEqual(snapshot(self.box), before)
        usage = outputs.pop()
        for needed in (b"--explain", b"KESTRIN_DRIVE_C", b"</dev/null", b"man kestrin", b" 76 "):
            self.assertIn(needed, usage)
        # With anything after it, a help switch is a command tail like any other.
        status, _ = self.box.run("-h", "/N2")
        self.assertEqual(status, 0)
        self.assertNotEqual(self.box.read("mylog.txt"), b"old\r\n")


@unittest.skipUnless(under_runner(), "cmd passes the command line as typed on Windows only")
class ExplainInCmdTest(KestrinTestCase):
    """On Windows the tail is the line as cmd passed it: the advice is in
    cmd's words, without POSIX quoting."""

    def test_advice_in_cmd_words(self):
        self.box.write("messages", NODES)
        run = command([])
        shutil.copy(run[-1], self.box.path("kestrin.exe"))
        self.box.write("t.bat", b'@kestrin.exe --explain /N3 /M"NODES.DAT"\r\n')
        done = subprocess.run(run[:-1] + ["cmd", "/c", "t.bat"], cwd=self.box.dir,
                              env=child_environment(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, timeout=120, check=False)
        text = done.stdout.decode("latin-1").replace("\r\n", "\n")
        self.assertEqual(done.returncode, 64, text)
        self.assertIn("Type /MNODES.DAT with no quotes.", text)
        self.assertNotIn("'/M", text)
        self.assertNotIn("  \n", text)


class ExplainOnEveryHostTest(KestrinTestCase):

    def test_a_dry_run_ends_with_the_runs_status_and_changes_nothing(self):
        self.box.write("messages", NODES)
        for args, code in ((["/N3"], 0), (["/MNOPE"], 53), (["/N%"], 13)):
            with self.subTest(args):
                before = snapshot(self.box)
                status, stdout = self.box.run("--explain", *args)
                self.assertEqual(snapshot(self.box), before)
                self.assertEqual(status, code, stdout)
                self.assertIn(f"\nExit status {code}: ".encode(), stdout)


@unittest.skipIf(under_runner(), "the traps are shown with POSIX shell arguments")
class ExplainTest(KestrinTestCase):

    def setUp(self):
        super().setUp()
        self.box.write("messages", NODES)
        self.box.write("srv/bbs/nodes.dat", NODES)
        self.box.write("bbs-logins.log", b"")

    def explain(self, *args, env=None):
        status, stdout = self.box.run("--explain", *args, env=env)
        return status, stdout.decode("latin-1")

    def test_each_trap_is_warned_of_with_the_status_a_run_would_end_with(self):
        long_name = "/O" + "L" * 8 + "\\" + "A" * 130
        cases = [
            (["/N10"], "/N10 is node 1", 0),
            (["/N", "3"], "no digit after /N", 0),
            (["/N"], "no digit after /N", 0),
            (["/Mbbs/nodes.dat"], "/N inside the file name BBS/NODES.DAT", 76),
            (["/OLOG.TXT/N4"], "/N inside the file name LOG.TXT/N4", 76),
            (["/N2", long_name], "the tail is cut at 126", 76),
            (["/N3", "/MC:BBSNODES.DAT"], "names a drive but no directory", 53),
            (["/N3", "/OBBS-LOGI.LOG"], "bbs-logins.log beside it has no 8.3 form", 0),
            (["/N3", "/MBBS-LOGI.LOG"], "bbs-logins.log beside it has no 8.3 form", 53),
        ]
        for args, warning, code in cases:
            with self.subTest(args):
                before = snapshot(self.box)
                status, out = self.explain(*args)
                self.assertEqual(snapshot(self.box), before)
                self.assertEqual(status, code, out)
                warnings = [l for l in out.splitlines() if l.startswith("Warning: ")]
                self.assertTrue(any(warning in w for w in warnings), out)
                self.assertIn(f"\nExit status {code}: ", out)
                self.assertNotIn("\r", out)

    def test_the_status_is_the_one_the_run_ends_with_and_nothing_changes(self):
        cases = [
            ["/N3"], ["/N%"], ["/MNOPE"], ["/MD:X"], [r"/MC:\NO\SUCH\FILE"], [r"/M..\..\..\..\..\..\..\..\.."],
            ["/M*.DAT"], ["/OSCRN:"], ["/MPIPE:"], ["/N9", "/M" + "srv/bbs/nodes.dat"[:0] + "MYLOG.TXT"],
            ["/N3", "/OSRV"], ["/N3", "/MSRV\\BBS\\NODES.DAT", "/OSRV\\BBS\\NEW.LOG"],
        ]
        for args in cases:
            with self.subTest(args):
                before = snapshot(self.box)
                explained, out = self.explain(*args)
                self.assertEqual(snapshot(self.box), before, out)
                twin = Sandbox()
                self.addCleanup(twin.remove)
                shutil.rmtree(twin.dir)
                shutil.copytree(self.box.dir, twin.dir, symlinks=True)
                status, _ = twin.run(*args)
                self.assertEqual(explained, status, out)
                self.assertIn(f"Exit status {status}:", out)

    def test_the_settled_names_the_host_files_and_the_user_are_shown(self):
        env = {"KESTRIN_DRIVE_C": self.box.path("srv")}
        status, out = self.explain("/n3", r"/MC:\BBS\NODES.DAT", r"/OC:\BBS\CALLERS.LOG", env=env)
        self.assertEqual(status, 0, out)
        folder = os.path.realpath(self.box.path("srv"))
        expected = [
            r"Command tail: /N3 /MC:\BBS\NODES.DAT /OC:\BBS\CALLERS.LOG",
            "Node: 3",
            r"Message file: C:\BBS\NODES.DAT",
            r"  DOS name C:\BBS\NODES.DAT",
            f"  host file {folder}/bbs/nodes.dat",
            "  1,280 characters: 10 whole records of 128",
            "  node 3's record starts at offset 384; the name is its first 31 characters",
            'User name of node 3: "Caller 3                       "',
            r"Output file: C:\BBS\CALLERS.LOG",
            r"  DOS name C:\BBS\CALLERS.LOG",
            f"  host file {folder}/bbs/callers.log does not exist: the run would create it",
        ]
        self.assertEqual(out.splitlines()[:len(expected)], expected)
        self.assertFalse(os.path.exists(self.box.path("srv/bbs/callers.log")))

    def test_a_user_name_with_control_codes_is_drawn_safely(self):
        self.box.write("messages", message_file([b"\x1b[2J\x07Evil\x9b"]))
        status, stdout = self.box.run("--explain", "/N0", env={"LC_ALL": "C"})
        self.assertEqual(status, 0)
        line = [l for l in stdout.split(b"\n") if l.startswith(b"User name")][0]
        self.assertEqual(line[:32], b'User name of node 0: "?[2J?Evil?')
        self.assertEqual([c for c in stdout if c < 0x20 and c != 0x0A or c >= 0x7F], [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root: drops to another user")
    def test_a_log_that_may_not_be_written_or_created_is_told_as_the_run_ends(self):
        self.share_box()
        self.box.write("ro/messages", NODES)
        os.chmod(self.box.path("ro/messages"), 0o644)
        self.box.write("ro/mylog.txt", b"old\r\n")
        os.chmod(self.box.path("ro/mylog.txt"), 0o444)
        os.chmod(self.box.path("ro"), 0o555)
        outsider = free_ids(1, first=64200)[0]  # no one's user and group here
        as_outsider = ["setpriv", f"--reuid={outsider}", f"--regid={outsider}", "--clear-groups"]
        for args, told in ((["/N3"], "may not be written"),
                           (["/N3", "/ONEW.LOG"], "and the run may not create it")):
            with self.subTest(args):
                runs = [subprocess.run(as_outsider + shared_command(head + args),
                                       cwd=self.box.path("ro"), env=child_environment(),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       check=False)
                        for head in (["--explain"], [])]
                self.assertEqual([r.returncode for r in runs], [75, 75])
                self.assertIn(told, runs[0].stdout.decode())
        self.assertEqual(self.box.read("ro/mylog.txt"), b"old\r\n")

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    @unittest.skipUnless(HAS_PROC, "needs /proc: strace names each descriptor's file from it")
    def test_no_write_create_or_lock_reaches_the_system(self):
        self.box.write("mylog.txt", b"old\r\n")
        for args in (["/N3"], ["/N3", "/ONEW.LOG"]):
            with self.subTest(args):
                trace = self.box.path("trace")
                # The leak checker of a sanitizer build cannot run under a tracer.
                env = child_environment()
                env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                done = subprocess.run(
                    ["strace", "-f", "-qq", "-y", "-o", trace, "-e",
                     "trace=write,pwrite64,writev,creat,open,openat,fcntl,flock,ftruncate,"
                     "unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat"]
                    + command(["--explain"] + args),
                    cwd=self.box.dir, env=env, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, check=False)
                self.assertEqual(done.returncode, 0, done.stdout)
                with open(trace, encoding="utf-8") as f:
                    calls = f.read().splitlines()
                os.remove(trace)
                for call in calls:
                    name = call.split(None, 1)[1] if call[0].isdigit() else call
                    # Standard output, and the pipes that a sanitizer build's run-time
                    # writes to itself, are the only places written.
                    written = re.match(r"(?:p?write\w*)\((\d+)(<[^>]*>)?", name)
                    if written and written.group(1) != "1":
                        self.assertTrue((written.group(2) or "").startswith("<pipe:"), call)
                    self.assertNotRegex(name, r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|F_SETLK|F_OFD_SETLK"
                                        r"|^creat|^flock|^ftruncate|^unlink|^rename|^mkdir", call)


if __name__ == "__main__":
    unittest.main()
