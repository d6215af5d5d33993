"""Drive variables: KESTRIN_DRIVE_<letter> makes a host folder a drive, the
way a DOS emulator mounts one, so that a BBS set-up keeps its DOS names."""

import os
import re
import unittest

from kestrin_e2e import (KestrinTestCase, message_file, private_root_missing, report_pattern,
                         under_runner, user_name)

NAMES = [f"Caller {i}" for i in range(10)]
NODES = message_file(NAMES)
RESULT = re.compile(rb"User was (.{31})\d\d:\d\d:\d\d \d\d-\d\d-\d{4}\r\n$")


@unittest.skipIf(under_runner(), "the drive variables are read on POSIX only")
class DriveVariableTest(KestrinTestCase):

    def setUp(self):
        super().setUp()
        self.box.write("srv/bbs/nodes.dat", NODES)
        self.drive_c = {"KESTRIN_DRIVE_C": self.box.path("srv")}

    def logged_user(self, stdout):
        match = RESULT.search(stdout)
        self.assertIsNotNone(match, stdout)
        return match.group(1)

    def test_a_dos_line_logs_into_the_folder_from_any_working_directory(self):
        os.makedirs(self.box.path("elsewhere/deep"))
        os.makedirs(self.box.path("srv/bbs/work"))
        for cwd in (None, "elsewhere/deep", "srv", "srv/bbs/work"):
            with self.subTest(cwd=cwd):
                status, stdout = self.run_timed("/N3", r"/MC:\BBS\NODES.DAT", r"/OC:\BBS\CALLERS.LOG",
                                              env=self.drive_c, cwd=cwd)
                self.assertEqual(status, 0, stdout)
                self.assertEqual(self.logged_user(stdout), user_name(NAMES[3]))
        log = self.box.read("srv/bbs/callers.log")
        self.assert_log_lines(log, [user_name(NAMES[3])] * 4)
        self.assertEqual(sorted(self.box.contents()), ["srv/bbs/callers.log", "srv/bbs/nodes.dat"])

    def test_names_that_leave_the_drive_or_name_no_drive_fail(self):
        env = dict(self.drive_c, KESTRIN_DRIVE_E=self.box.path("missing"))
        cases = [
            (r"/MC:\..\X", "Bad file name", 64),
            (r"/MC:\BBS\..\..\SRV\BBS\NODES.DAT", "Bad file name", 64),
            ("/MD:X", "Device unavailable", 68),
            (r"/MD:\X", "Path not found", 76),
            (r"/ME:\NODES.DAT", "Path not found", 76),
            ("/ME:NODES.DAT", "Path not found", 76),
        ]
        for tail, message, code in cases:
            with self.subTest(tail):
                status, stdout = self.run_timed(tail, env=env, cwd="srv/bbs")
                self.assertEqual(status, code, stdout)
                self.assertRegex(stdout, report_pattern(message) + b"$")
        self.assertEqual(sorted(self.box.contents()), ["srv/bbs/nodes.dat"])

    def test_only_the_named_drives_exist(self):
        status, stdout = self.run_timed(r"/MC:\NODES.DAT", env={"KESTRIN_DRIVE_D": self.box.path(
            "srv/bbs")})
        self.assertEqual(status, 76, stdout)
        status, stdout = self.run_timed("/N2", r"/MD:\NODES.DAT", r"/OD:\LOG",
                                      env={"KESTRIN_DRIVE_D": self.box.path("srv/bbs")})
        self.assertEqual(status, 0, stdout)
        self.assert_log_lines(self.box.read("srv/bbs/log"), [user_name(NAMES[2])])

    def test_working_directory_deep_in_a_long_folder_counts_only_the_dos_form(self):
        # The host path of the working directory is far over 128 characters;
        # its DOS form, C:\A\B\C\..., is short.
        folder = "srv/" + "f" * 150
        self.box.write(folder + "/a/b/c/messages", NODES)
        env = {"KESTRIN_DRIVE_C": self.box.path(folder)}
        status, stdout = self.run_timed("/N4", r"/O..\..\..\TOP.LOG", env=env, cwd=folder + "/a/b/c")
        self.assertEqual(status, 0, stdout)
        self.assert_log_lines(self.box.read(folder + "/top.log"), [user_name(NAMES[4])])
        status, stdout = self.run_timed(r"/M..\..\..\..\MESSAGES", env=env, cwd=folder + "/a/b/c")
        self.assertEqual(status, 64, stdout)
        # Without the variable the same directory makes a name over 128 characters.
        status, stdout = self.run_timed("/N4", cwd=folder + "/a/b/c")
        self.assertEqual(status, 64, stdout)

    def test_the_deepest_folder_holding_the_working_directory_is_the_current_drive(self):
        self.box.write("srv/bbs/messages", message_file(["Outer"]))
        self.box.write("srv/bbs/node2/messages", message_file(["Inner"]))
        env = {"KESTRIN_DRIVE_C": self.box.path("srv/bbs"),
               "KESTRIN_DRIVE_N": self.box.path("srv/bbs/node2")}
        status, stdout = self.run_timed("/N0", "/ONUL", env=env, cwd="srv/bbs/node2")
        self.assertEqual(self.logged_user(stdout), user_name("Inner"))
        # C:'s current directory is its root, not the working directory.
        status, stdout = self.run_timed("/N0", "/MC:MESSAGES", "/ONUL", env=env, cwd="srv/bbs/node2")
        self.assertEqual(self.logged_user(stdout), user_name("Outer"))
        # Outside every folder the current drive is C:, at its root.
        status, stdout = self.run_timed("/N0", "/ONUL", env=env)
        self.assertEqual((status, self.logged_user(stdout)), (0, user_name("Outer")))

    def test_which_drive_and_folder_a_name_reaches(self):
        for folder, name in [("a", "In A"), ("a/sub", "In A SUB"), ("d", "In D"), ("z", "In Z"),
                             ("bbs/x/sub", "X SUB")]:
            self.box.write(folder + "/msg", message_file([name]))
        os.rename(self.box.path("bbs/x/sub/msg"), self.box.path("bbs/x/sub/messages"))
        os.symlink("a", self.box.path("link"))
        a, d, z = (self.box.path(f) for f in ("a", "d", "z"))
        not_found, no_device = ("Path not found", 76), ("Device unavailable", 68)
        bad_name = ("Bad file name", 64)
        cases = [
            # (variables, working directory, name, user or (message, status))
            ({"KESTRIN_DRIVE_A": a, "KESTRIN_DRIVE_Z": z}, None, "MSG", "In A"),
            ({"KESTRIN_DRIVE_A": a, "KESTRIN_DRIVE_Z": z}, None, r"Z:\MSG", "In Z"),
            ({"KESTRIN_DRIVE_A": a, "KESTRIN_DRIVE_Z": z}, "a/sub", "MSG", "In A SUB"),
            ({"KESTRIN_DRIVE_A": a, "KESTRIN_DRIVE_Z": z}, "a/sub", "Z:MSG", "In Z"),
            ({"KESTRIN_DRIVE_A": a, "KESTRIN_DRIVE_Z": z}, "a/sub", r"..\..\MSG", bad_name),
            # a drive letter that is not a letter
            ({"KESTRIN_DRIVE_A": a}, None, "1:X", no_device),
            ({"KESTRIN_DRIVE_A": a}, None, r"1:\X", not_found),
            ({}, None, "1:X", no_device),
            ({}, None, r"1:\X", not_found),
            # an empty value: a drive whose folder is missing
            ({"KESTRIN_DRIVE_C": ""}, None, r"C:\ETC\PASSWD", not_found),
            ({"KESTRIN_DRIVE_C": "", "KESTRIN_DRIVE_D": d}, None, "MSG", not_found),
            ({"KESTRIN_DRIVE_C": "", "KESTRIN_DRIVE_D": d}, None, "C:MSG", not_found),
            ({"KESTRIN_DRIVE_C": "", "KESTRIN_DRIVE_D": d}, "d", "MSG", "In D"),
            # look-alikes name no drive
            ({"KESTRIN_DRIVE_CX": a, "KESTRIN_DRIVE_c": a, "KESTRIN_DRIVE_D": d}, None,
             r"C:\MSG", not_found),
            ({"KESTRIN_DRIVE_CX": a, "KESTRIN_DRIVE_c": a, "KESTRIN_DRIVE_D": d}, None, "MSG",
             "In D"),
            # "." and a folder of one character, both taken from the working directory
            ({"KESTRIN_DRIVE_C": "."}, "a", "MSG", "In A"),
            ({"KESTRIN_DRIVE_C": "."}, "a", r"..\MSG", bad_name),
            ({"KESTRIN_DRIVE_C": "a"}, None, "MSG", "In A"),
            ({"KESTRIN_DRIVE_C": "a"}, None, r"SUB\MSG", "In A SUB"),
            # two letters on one folder: the first is the current drive
            ({"KESTRIN_DRIVE_D": a, "KESTRIN_DRIVE_E": a}, "a/sub", "MSG", "In A SUB"),
            ({"KESTRIN_DRIVE_D": a, "KESTRIN_DRIVE_E": a}, "a/sub", "D:MSG", "In A SUB"),
            ({"KESTRIN_DRIVE_D": a, "KESTRIN_DRIVE_E": a}, "a/sub", "E:MSG", "In A"),
            # outside every drive: C: when it exists, else the first letter
            ({"KESTRIN_DRIVE_D": d, "KESTRIN_DRIVE_Z": z}, None, "MSG", "In D"),
            ({"KESTRIN_DRIVE_A": d, "KESTRIN_DRIVE_C": a, "KESTRIN_DRIVE_Z": z}, None, "MSG",
             "In A"),
            # an empty component before ".." is the one it takes back
            ({"KESTRIN_DRIVE_C": self.box.path("bbs")}, "bbs", r"X\SUB\\..\MESSAGES", "X SUB"),
            # a folder reached through a symbolic link, entered either way
            ({"KESTRIN_DRIVE_C": self.box.path("link")}, "a/sub", "MSG", "In A SUB"),
            ({"KESTRIN_DRIVE_C": self.box.path("link")}, "link/sub", r"..\MSG", "In A"),
            ({"KESTRIN_DRIVE_C": self.box.path("link")}, "link/sub", r"..\..\MSG", bad_name),
            ({"KESTRIN_DRIVE_C": self.box.path("link") + "/"}, "a", r"C:\SUB\MSG", "In A SUB"),
        ]
        before = self.box.contents()
        for env, cwd, name, outcome in cases:
            with self.subTest(env=env, cwd=cwd, name=name):
                status, stdout = self.run_timed("/N0", "/M" + name, "/ONUL", env=env, cwd=cwd)
                if isinstance(outcome, str):
                    self.assertEqual(status, 0, stdout)
                    self.assertEqual(self.logged_user(stdout), user_name(outcome))
                else:
                    self.assertEqual(status, outcome[1], stdout)
                    self.assertRegex(stdout, report_pattern(outcome[0]) + b"$")
        self.assertEqual(self.box.contents(), before)

    def test_a_folder_name_that_holds_backslashes_leads_nowhere_out(self):
        # One folder named "..\..\w" inside the drive, as the working directory.
        self.box.write("OUTSIDE", message_file(["Outside"]))
        self.box.write("x/drive/msg", message_file(["Inside"]))
        os.makedirs(self.box.path("x/drive/..\\..\\w"))
        env = {"KESTRIN_DRIVE_C": self.box.path("x/drive")}
        cwd = "x/drive/..\\..\\w"
        before = self.box.contents()
        for names, status, message in [
                ((r"/M..\OUTSIDE", r"/O..\ESCLOG"), 53, "File not found"),
                ((r"/M..\..\OUTSIDE", r"/O..\ESCLOG"), 64, "Bad file name"),
                ((r"/M..\..\..\OUTSIDE", ), 64, "Bad file name")]:
            with self.subTest(names):
                done, stdout = self.run_timed("/N0", *names, env=env, cwd=cwd)
                self.assertEqual(done, status, stdout)
                self.assertRegex(stdout, report_pattern(message) + b"$")
        self.assertEqual(self.box.contents(), before)
        # ".." is the drive's root, where the log goes too.
        status, stdout = self.run_timed("/N0", r"/M..\MSG", r"/O..\ESCLOG", env=env, cwd=cwd)
        self.assertEqual((status, self.logged_user(stdout)), (0, user_name("Inside")))
        self.assert_log_lines(self.box.read("x/drive/esclog"), [user_name("Inside")])
        self.assertEqual(sorted(self.box.contents()),
                         ["OUTSIDE", "srv/bbs/nodes.dat", "x/drive/esclog", "x/drive/msg"])


@unittest.skipIf(under_runner(), "the drive variables are read on POSIX only")
class HostRootTest(KestrinTestCase):
    """C: as the host root: each run has the sandbox as its root directory."""

    def setUp(self):
        super().setUp()
        missing = private_root_missing()
        if missing:
            self.skipTest(missing)

    def logged_user(self, stdout):
        match = RESULT.search(stdout)
        self.assertIsNotNone(match, stdout)
        return match.group(1)

    def test_names_relative_to_the_root(self):
        self.box.write("p/X", message_file(["Parent"]))
        self.box.write("p/a/X", message_file(["Sibling"]))
        os.makedirs(self.box.path("p/a\\b"))
        cases = [
            # (variables, working directory, name, user or status)
            ({}, "/p/a\\b", r"..\X", "Parent"),
            ({}, "/p/a\\b", r"C:\P\X", "Parent"),
            ({}, "/", r"P\A\X", "Sibling"),
            ({}, "/p/a\\b", r"..\..\..\X", 64),
            ({"KESTRIN_DRIVE_c": "/p/a", "KESTRIN_DRIVE_CX": "/p/a"}, "/", r"C:\P\X", "Parent"),
            ({"KESTRIN_DRIVE_C": ""}, "/", r"C:\P\X", 76),
            ({"KESTRIN_DRIVE_C": ""}, "/p", "X", 76),
        ]
        for env, cwd, name, outcome in cases:
            with self.subTest(env=env, cwd=cwd, name=name):
                status, stdout = self.box.run_rooted("/N0", "/M" + name, env=env, cwd=cwd)
                if isinstance(outcome, str):
                    self.assertEqual(status, 0, stdout)
                    self.assertEqual(self.logged_user(stdout), user_name(outcome))
                else:
                    self.assertEqual(status, outcome, stdout)
        # Each run that read its message file logged beside its working directory.
        self.assertEqual(len(self.box.read("p/a\\b/mylog.txt")), 2 * 53)
        self.assertEqual(len(self.box.read("mylog.txt")), 2 * 53)
        self.assertEqual(sorted(self.box.contents()),
                         ["mylog.txt", "p/X", "p/a/X", "p/a\\b/mylog.txt"])


if __name__ == "__main__":
    unittest.main()
