"""Drive variables: KESTRIN_DRIVE_<letter> makes a host folder a drive, the
way a DOS emulator mounts one, so that a BBS set-up keeps its DOS names."""

import os
import re
import unittest

from kestrin_e2e import (KestrinTestCase, message_file, report_pattern, under_runner, user_name)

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


if __name__ == "__main__":
    unittest.main()
