"""The whole job through the built binary, with standard output a pipe (the
stream form: every console line end is CR LF)."""

import datetime
import os
import re
import subprocess
import unittest

from kestrin_e2e import (KestrinTestCase, child_environment, command, message_file, record,
                         report_pattern, settings_lines, under_runner, user_name)

NAMES = [f"User of node {i}" for i in range(10)]
TEN_NODES = message_file(NAMES)
ADDRESS = re.compile(rb"at address ([0-9A-F]{4}):([0-9A-F]{4})\r\n$")


def project_version():
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "debian", "changelog")
    with open(top, encoding="utf-8") as f:
        return re.match(r"kestrin \((\S+)\)", f.read()).group(1)


class StartAndSettingsTest(KestrinTestCase):

    def test_empty_directory_reports_file_not_found_and_creates_nothing(self):
        status, stdout = self.box.run()
        self.assertEqual(status, 53)
        self.assertRegex(stdout, b"^" + re.escape(settings_lines()) + report_pattern(
            "File not found") + b"$")
        self.assertEqual(self.box.contents(), {})

    def test_percent_after_node_switch_is_a_type_mismatch_before_anything_else(self):
        files = {"messages": TEN_NODES, "mylog.txt": b"old line\r\n"}
        for name, data in files.items():
            self.box.write(name, data)
        status, stdout = self.box.run("/N%")
        self.assertEqual(status, 13)
        self.assertRegex(stdout, b"^" + report_pattern("Type mismatch") + b"$")
        self.assertEqual(self.box.contents(), files)

    def test_help_and_version_touch_no_file(self):
        self.box.write("messages", TEN_NODES)
        for arg in ("--help", "--version"):
            with self.subTest(arg):
                status, stdout = self.box.run(arg)
                self.assertEqual(status, 0)
                self.assertEqual(self.box.contents(), {"messages": TEN_NODES})
                if arg == "--help":
                    self.assertTrue(stdout.startswith(b"Usage: kestrin"), stdout)
                else:
                    self.assertRegex(stdout, rb"^kestrin \S+\r?\nCopyright 2026 The Kestrin "
                                     rb"developers\r?\nMIT License: .*\r?\n$")
                    self.assertEqual(stdout.split()[1].decode(), project_version())

    def test_no87_text_comes_first(self):
        cases = [
            ({"NO87": "hello"}, b"hello\r\n"),
            ({"NO87": "   "}, b""),
            ({"NO87": "  two words "}, b"two words \r\n"),
            ({"NO87": "=x"}, b"=x\r\n"),
            # only a string that starts with exactly "NO87=" counts
            ({"XNO87": "x"}, b""),
            ({"NO87X": "1"}, b""),
            ({"NO8": "x"}, b""),
            ({"N": "x"}, b""),
        ]
        if not under_runner():  # names of the environment are case-blind on Windows
            cases += [({"no87": "hello"}, b""), ({"nO87": "x"}, b"")]
        for env, first in cases:
            with self.subTest(env=env):
                status, stdout = self.box.run(env=env)
                self.assertEqual(status, 53)
                self.assertRegex(stdout, b"^" + re.escape(first + settings_lines()) +
                                 report_pattern("File not found") + b"$")


class JobCase(KestrinTestCase):

    def expect_logged(self, args, node, settings=None, log="mylog.txt"):
        """Runs with `args`; the user of `node` (from NAMES) must be logged."""
        status, stdout = self.run_timed(*args)
        name = user_name(NAMES[node])
        self.assertEqual(status, 0, stdout)
        self.assert_result_line(stdout, settings or settings_lines(node=node), name)
        self.assert_log_lines(self.box.read(log), [name])


class JobTest(JobCase):

    def test_default_run_logs_the_user_of_node_1(self):
        self.box.write("messages", message_file(NAMES[:3]))
        status, stdout = self.run_timed()
        name = user_name(NAMES[1])
        self.assertEqual(status, 0)
        self.assert_result_line(stdout, settings_lines(), name)
        log = self.box.read("mylog.txt")
        self.assertEqual(len(log), 53)
        self.assert_log_lines(log, [name])
        self.assertEqual(sorted(self.box.contents()), ["messages", "mylog.txt"])

    def test_node_switch_chooses_the_record(self):
        cases = [([], 1), (["/N0"], 0), (["/N9"], 9), (["/n9"], 9), (["/N12"], 1),
                 (["/NX"], 0), (["/N"], 0), (["/N3", "/N5"], 3)]
        for args, node in cases:
            with self.subTest(args=args):
                self.box.write("messages", TEN_NODES)
                self.box.write("mylog.txt", b"")
                self.expect_logged(args, node)

    def test_message_file_just_long_enough(self):
        cases = [
            # exactly (n + 1) * 128 characters
            (["/N2"], message_file(NAMES[:3]), 2),
            # 1,280 characters with a 0x1A after character 512: only 512 are read
            (["/N3"], TEN_NODES[:600] + b"\x1a" + TEN_NODES[601:], 3),
        ]
        for args, data, node in cases:
            with self.subTest(args=args, size=len(data)):
                self.box.write("messages", data)
                self.box.write("mylog.txt", b"")
                self.expect_logged(args, node)

    def test_failures_after_the_settings_lines_leave_the_files_alone(self):
        old_log = b"an old line\r\n"
        cases = [
            ("missing message file", [], {"mylog.txt": old_log}, settings_lines(), 53,
             "File not found"),
            ("one character short", ["/N2"], {"messages": TEN_NODES[:3 * 128 - 1]},
             settings_lines(node=2), 62, "Input past end of file"),
            ("0x1A at character 100 of record 0", ["/N2"],
             {"messages": TEN_NODES[:100] + b"\x1a" + TEN_NODES[101:]}, settings_lines(node=2),
             62, "Input past end of file"),
            ("output in a missing directory", ["/OMISSING\\LOG.TXT"], {"messages": TEN_NODES},
             settings_lines(output=b"MISSING\\LOG.TXT"), 76, "Path not found"),
        ]
        for label, args, files, settings, code, message in cases:
            with self.subTest(label):
                for name, data in files.items():
                    self.box.write(name, data)
                status, stdout = self.box.run(*args)
                self.assertEqual(status, code)
                self.assertRegex(stdout, b"^" + re.escape(settings) + report_pattern(message) +
                                 b"$")
                self.assertEqual(self.box.contents(), files)
                for name in files:
                    os.remove(self.box.path(name))

    def test_control_characters_in_the_user_name(self):
        stored = b"Ann\rBob\nCid\x00Dan"
        name = user_name(stored)
        self.box.write("messages", record("") + record(stored))
        status, stdout = self.run_timed()
        self.assertEqual(status, 0)
        shown = b"Ann\r\nBob\r\nCidDan" + b" " * 16
        self.assert_result_line(stdout, settings_lines(), shown)
        self.assert_log_lines(self.box.read("mylog.txt"), [name])

    def test_two_runs_append_two_lines(self):
        self.box.write("messages", TEN_NODES)
        for node in (4, 7):
            self.assertEqual(self.run_timed(f"/N{node}")[0], 0)
        log = self.box.read("mylog.txt")
        self.assertEqual(len(log), 106)
        self.assert_log_lines(log, [user_name(NAMES[4]), user_name(NAMES[7])])

    def test_append_point(self):
        cases = [
            ("empty log", b"", b"", b""),
            ("nothing but a 0x1A", b"\x1a", b"", b""),
            ("0x1A as the last character", b"A" * 10 + b"\x1a", b"A" * 10, b""),
            # the line overwrites the 0x1A and 52 characters after it; the rest stays
            ("0x1A in the last 128 characters", b"A" * 150 + b"\x1a" + b"B" * 70, b"A" * 150,
             b"B" * 18),
            ("0x1A 200 characters before the end", b"X" * 10 + b"\x1a" + b"Y" * 199,
             b"X" * 10 + b"\x1a" + b"Y" * 199, b""),
        ]
        self.box.write("messages", TEN_NODES)
        for label, old, head, tail in cases:
            with self.subTest(label):
                self.box.write("mylog.txt", old)
                self.assertEqual(self.run_timed()[0], 0)
                log = self.box.read("mylog.txt")
                self.assertEqual(log[:len(head)], head)
                self.assertEqual(log[len(head) + 53:], tail)
                self.assert_log_lines(log[len(head):len(head) + 53], [user_name(NAMES[1])])

    def test_failure_points_have_fixed_distinct_addresses(self):
        self.box.write("short", TEN_NODES[:100])
        self.box.write("messages", TEN_NODES)
        runs = [("/N%",), ("/MNONE",), ("/MSHORT",), ("/OMISSING\\LOG",)]
        addresses = []
        for args in runs + runs[:1]:
            status, stdout = self.box.run(*args)
            self.assertNotEqual(status, 0)
            addresses.append(ADDRESS.search(stdout).groups())
        self.assertEqual(addresses[0], addresses[-1], "the same failure point twice")
        self.assertEqual(len({segment for segment, _ in addresses}), 1, addresses)
        self.assertEqual(len({offset for _, offset in addresses}), len(runs), addresses)


class CommandTailTest(JobCase):

    def setUp(self):
        super().setUp()
        self.box.write("messages", TEN_NODES)

    def test_message_file_name_keeps_its_blank(self):
        self.box.write("nodes.dat", TEN_NODES)
        os.remove(self.box.path("messages"))
        status, stdout = self.run_timed("/MNODES.DAT", "/N3")
        self.assertEqual(status, 0)
        self.assertTrue(stdout.startswith(b"Using MESSAGE file NODES.DAT \r\n"), stdout)
        self.assert_result_line(stdout, settings_lines(message=b"NODES.DAT ", node=3),
                                user_name(NAMES[3]))

    def test_switch_after_a_name_stays_in_the_name(self):
        # /OLOG.TXT/N4: node 4 and the output file N4 in a directory LOG.TXT.
        settings = settings_lines(output=b"LOG.TXT/N4", node=4)
        status, stdout = self.box.run("/OLOG.TXT/N4")
        self.assertEqual(status, 76)
        self.assertRegex(stdout, b"^" + re.escape(settings) + report_pattern("Path not found"))
        self.assertEqual(sorted(self.box.contents()), ["messages"])

        os.mkdir(self.box.path("log.txt"))
        status, stdout = self.run_timed("/OLOG.TXT/N4")
        self.assertEqual(status, 0)
        self.assert_result_line(stdout, settings, user_name(NAMES[4]))
        self.assert_log_lines(self.box.read("log.txt/n4"), [user_name(NAMES[4])])

    def test_long_output_name_starts_a_new_line(self):
        for name, settings in [
            (".\\" * 28 + "LOG.T", settings_lines(output=".\\" * 28 + "LOG.T")),
            (".\\" * 28 + "LOG.TX", b"Using MESSAGE file messages\r\nUsing OUTPUT file  \r\n" +
             (".\\" * 28 + "LOG.TX").encode() + b"\r\nTo process node 1 \r\n"),
        ]:
            with self.subTest(length=len(name)):
                log = name.replace(".\\", "").lower()
                self.expect_logged(["/O" + name], 1, settings, log)

    def test_command_tail_is_cut_at_126_characters(self):
        # Joined with a blank: 123 + 1 + "/N5" is 127; the cut leaves "/N" at the end.
        self.expect_logged(["A" * 123, "/N5"], 0, settings_lines(node=0))
        status, stdout = self.run_timed("/N2", "/O" + "B" * 200)
        self.assertEqual(status, 0)
        settings = (b"Using MESSAGE file messages\r\nUsing OUTPUT file  \r\n" + b"B" * 120 +
                    b"\r\nTo process node 2 \r\n")
        self.assert_result_line(stdout, settings, user_name(NAMES[2]))
        self.assert_log_lines(self.box.read("bbbbbbbb.bbb"), [user_name(NAMES[2])])


@unittest.skipIf(under_runner(), "descriptors and signals of the POSIX build")
class UnwritableStandardOutputTest(KestrinTestCase):
    """The console never fails: what cannot be written is lost, the job is done."""

    def run_writing_to(self, stdout, preexec_fn=None):
        self.box.write("messages", TEN_NODES)
        self.before = datetime.datetime.now().replace(microsecond=0)
        status = subprocess.run(command([]), cwd=self.box.dir, env=child_environment(),
                                stdin=subprocess.DEVNULL, stdout=stdout, preexec_fn=preexec_fn,
                                timeout=20).returncode
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        self.assertEqual(status, 0)
        self.assert_log_lines(self.box.read("mylog.txt"), [user_name(NAMES[1])])

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_full_device(self):
        with open("/dev/full", "wb") as full:
            self.run_writing_to(full)

    def test_pipe_without_reader(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            self.run_writing_to(writer)
        finally:
            os.close(writer)

    def test_closed_standard_output(self):
        # The files that the run opens must not take its place.
        self.run_writing_to(None, preexec_fn=lambda: os.close(1))


if __name__ == "__main__":
    unittest.main()
