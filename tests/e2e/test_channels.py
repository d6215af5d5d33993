"""File names and channels on the real file system: which host file a DOS
name opens, which file a new log becomes, and the errors of a name."""

import datetime
import os
import re
import shutil
import subprocess
import unittest

from kestrin_e2e import (KestrinTestCase, child_environment, command, message_file,
                         report_pattern, settings_lines, under_runner, user_name)

POSIX_HOST = unittest.skipIf(under_runner(), "host names of the POSIX build")


def users(tag):
    """A message file of ten nodes whose user names all carry `tag`."""
    return message_file([f"{tag} {node}" for node in range(10)])


class NamesTest(KestrinTestCase):

    def prepare(self, files):
        """Writes message files: {path: tag}."""
        for path, tag in files.items():
            self.box.write(path, users(tag))

    def expect_logged(self, args, tag, node=1, log="mylog.txt", cwd=None):
        """Runs; the user of `node` in the file tagged `tag` must reach `log`."""
        status, stdout = self.run_timed(*args, cwd=cwd)
        self.assertEqual(status, 0, stdout)
        self.assert_log_lines(self.box.read(log), [user_name(f"{tag} {node}")])
        os.remove(self.box.path(log))

    def expect_error(self, args, code, message, cwd=None):
        """Runs; the run must end in error `code` without changing any file."""
        before = self.box.contents()
        status, stdout = self.box.run(*args, cwd=cwd)
        self.assertEqual(status, code, stdout)
        self.assertRegex(stdout, report_pattern(message) + b"$")
        self.assertEqual(self.box.contents(), before)

    def test_default_message_file_in_any_case(self):
        for host_name in ("messages", "MESSAGES", "Messages"):
            with self.subTest(host_name):
                self.prepare({host_name: host_name})
                self.expect_logged([], host_name)
                os.remove(self.box.path(host_name))

    @POSIX_HOST
    def test_entry_spelled_as_given_wins_else_first_in_byte_order(self):
        cases = [
            ({"messages": "lower", "MESSAGES": "upper"}, [], "lower"),
            ({"messages": "lower", "MESSAGES": "upper"}, ["/MMESSAGES"], "upper"),
            ({"Messages": "mixed", "MESSAGES": "upper"}, [], "upper"),
        ]
        for files, args, tag in cases:
            with self.subTest(files=files, args=args):
                self.prepare(files)
                self.expect_logged(args, tag)
                for path in files:
                    os.remove(self.box.path(path))

    def test_names_reach_host_files(self):
        cases = [
            # a long host name through its 8.3 form
            (["/MLONGFILE.NAM"], {"longfilename": "long"}, None, "long"),
            (["/MLONGFILENAME"], {"longfilename": "long"}, None, "long"),
            # the blank that the cut leaves at the end of a name does not count
            (["/MMESSAGES", "/N1"], {"messages": "blank"}, None, "blank"),
            # directory components in another case
            (["/MSUB\\NODES"], {"sub/nodes": "sub"}, None, "sub"),
            (["/MSUB\\NODES"], {"Sub/Nodes": "mixed"}, None, "mixed"),
            # dot and dot-dot components
            (["/M..\\NODES"], {"nodes": "up", "work/x": "x"}, "work", "up"),
            (["/M.\\NODES"], {"work/nodes": "here"}, "work", "here"),
            (["/MSUB\\..\\NODES"], {"nodes": "back", "sub/x": "x"}, None, "back"),
            (["/MSUB\\..\\MESSAGES"], {"messages": "beside", "sub/messages": "inside"}, None,
             "beside"),
            # letters at both ends of the alphabet, in names of one character too
            (["/MZ.DAT"], {"z.dat": "z"}, None, "z"),
            (["/mza.dat"], {"za.dat": "za"}, None, "za"),
            (["/MA"], {"a": "a", "b": "b"}, None, "a"),
            (["/MZ"], {"Z": "upper"}, None, "upper"),
        ]
        for args, files, cwd, tag in cases:
            with self.subTest(args=args, files=files):
                self.prepare(files)
                log = os.path.join(cwd, "mylog.txt") if cwd else "mylog.txt"
                self.expect_logged(args, tag, log=log, cwd=cwd)
                for path in files:
                    os.remove(self.box.path(path))

    def test_long_host_name_with_a_second_dot_has_no_8_3_form(self):
        # longfilename.dat would be LONGFILE.NAM plus a second dot: no DOS
        # name reaches it, LONGFILE.DAT included.
        self.prepare({"longfilename.dat": "long"})
        self.expect_error(["/MLONGFILE.DAT"], 53, "File not found")

    @POSIX_HOST
    def test_absolute_names(self):
        directory = self.box.dir
        # Components without dots all have an 8.3 form; one that starts with
        # N, M or O would be read as a switch after a "/"; and the name must
        # fit on its settings line.
        if (not re.fullmatch(r"(/\w+)+", directory, re.ASCII) or
                re.search(r"/[NMOnmo]", directory) or len(directory) > 40):
            self.skipTest(f"{directory} is no plain DOS path")
        self.prepare({"sub/nodes": "abs"})
        dos_directory = "C:" + directory.replace("/", "\\")
        self.expect_logged(["/M" + dos_directory + "\\SUB\\NODES"], "abs")
        # With / the name still reaches the file, but the "/N" of "/NODES" is
        # also the node switch: node 0, read from the letter O.
        status, stdout = self.run_timed("/MC:" + directory + "/SUB/NODES")
        self.assertEqual(status, 0, stdout)
        settings = settings_lines(message="C:" + directory.upper() + "/SUB/NODES", node=0)
        self.assert_result_line(stdout, settings, user_name("abs 0"))
        self.assert_log_lines(self.box.read("mylog.txt"), [user_name("abs 0")])

    @POSIX_HOST
    def test_other_drives(self):
        self.prepare({"nodes": "nodes"})
        self.expect_error(["/MD:NODES"], 68, "Device unavailable")
        self.expect_error(["/MD:\\NODES"], 76, "Path not found")

    def test_new_log_is_created_in_lower_case(self):
        self.prepare({"messages": "m"})
        for name, host_name in [("MYLOG2.TXT", "mylog2.txt"), ("ABCDEFGHIJKLMN", "abcdefgh.ijk"),
                                ("SUB\\LOG", "sub/log"), ("LOGZ.TXT", "logz.txt"),
                                ("AZ.ZA", "az.za"), ("Z", "z"), ("a", "a")]:
            with self.subTest(name):
                os.makedirs(self.box.path("sub"), exist_ok=True)
                self.expect_logged(["/O" + name], "m", log=host_name)
                self.assertEqual(sorted(self.box.contents()), ["messages"])

    def test_existing_log_in_another_case_is_appended_to(self):
        self.prepare({"messages": "m"})
        self.box.write("MYLOG.TXT", b"old\r\n")
        self.assertEqual(self.run_timed()[0], 0)
        self.assertEqual(sorted(self.box.contents()), ["MYLOG.TXT", "messages"])
        log = self.box.read("MYLOG.TXT")
        self.assertEqual(log[:5], b"old\r\n")
        self.assert_log_lines(log[5:], [user_name("m 1")])

    def test_names_that_cannot_be_opened(self):
        self.prepare({"messages": "m", "sub/nodes": "sub"})
        cases = [
            (["/MNONE"], 53, "File not found"),
            (["/MNODIR\\NODES"], 76, "Path not found"),
            (["/MSUB"], 75, "Path/File access error"),
            # A name that ends in a separator is the directory itself, when
            # the directories on the way are there.
            (["/MSUB\\"], 75, "Path/File access error"),
            (["/MSUB\\.."], 75, "Path/File access error"),
            (["/MNOSUCH\\"], 76, "Path not found"),
            (["/MNOSUCH\\DEEPER\\"], 76, "Path not found"),
            (["/MMESSAGES\\"], 76, "Path not found"),
            # The device words need their directory part to exist too.
            (["/ONOSUCH\\NUL"], 76, "Path not found"),
            (["/OMESSAGES\\NUL"], 76, "Path not found"),
            (["/MNOSUCH\\CON"], 76, "Path not found"),
            (["/MNODES.*"], 64, "Bad file name"),
            (["/MSUB\\NODE?"], 64, "Bad file name"),
            (["/OLOG?.TXT"], 64, "Bad file name"),
            (["/OLOG*"], 64, "Bad file name"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                self.expect_error(args, code, message)
        # Three levels up from three levels down: the "?" is what is left.
        os.makedirs(self.box.path("sub/deeper"))
        self.expect_error(["/M..\\..\\..\\?"], 64, "Bad file name", cwd="sub/deeper")

    def test_blank_output_name_is_an_access_error(self):
        self.prepare({"messages": "m"})
        before = self.box.contents()
        status, stdout = self.box.run("/O ")
        self.assertEqual(status, 75, stdout)
        self.assertRegex(stdout, b"^" + re.escape(settings_lines(output=b" ")) +
                         report_pattern("Path/File access error") + b"$")
        self.assertEqual(self.box.contents(), before)

    @POSIX_HOST
    def test_working_directory_spelled_in_no_dos_form(self):
        # Reached only as the working directory: a "\\" or a refused byte in a
        # component, two dots, blanks, a long name. The decoy is where the
        # names would lead if they were looked up from the root.
        self.prepare({"back/slash/messages": "decoy"})
        for directory in ("back\\slash", "semi;colon", "two.dots.here", "Mixed Case",
                          "a directory name of forty characters ...", "x+y=z"):
            with self.subTest(directory):
                self.prepare({os.path.join(directory, "messages"): "here"})
                self.expect_logged([], "here", log=os.path.join(directory, "mylog.txt"),
                                   cwd=directory)

    @POSIX_HOST
    def test_absolute_name_as_long_as_the_working_directory(self):
        # "C:\" + components as long as the working directory's path, then
        # "\LOG.TXT": it starts with no part of that path, so it is looked up
        # from the root, where its first directory is missing.
        self.prepare({"messages": "m"})
        length = len(self.box.dir) - 1
        count = (length + 1 + 8) // 9
        letters = length - (count - 1)
        sizes = [letters // count + (1 if i < letters % count else 0) for i in range(count)]
        name = "\\" + "\\".join("Q" * size for size in sizes) + "\\LOG.TXT"
        self.assertEqual(name.index("\\LOG.TXT"), 1 + length)
        self.expect_error(["/O" + name], 76, "Path not found")

    @POSIX_HOST
    def test_working_directory_too_long_or_removed(self):
        self.prepare({"messages": "m"})
        # More than 256 and more than 512 characters: the canonical name of a
        # relative name is then over 128 characters long.
        for depth in (30, 60):
            with self.subTest(depth=depth):
                deep = os.path.join(*["abcdefghi"] * depth)
                os.makedirs(self.box.path(deep))
                before = self.box.contents()
                status, stdout = self.box.run(cwd=deep, timeout=5)
                self.assertEqual(status, 64, stdout)
                self.assertRegex(stdout, b"^" + re.escape(settings_lines()) +
                                 report_pattern("Bad file name") + b"$")
                self.assertEqual(self.box.contents(), before)
                shutil.rmtree(self.box.path("abcdefghi"))

        # A removed working directory has no name: relative names are refused,
        # absolute ones still serve.
        os.mkdir(self.box.path("gone"))
        moved = os.getcwd()
        os.chdir(self.box.path("gone"))
        self.addCleanup(os.chdir, moved)
        os.rmdir(self.box.path("gone"))
        done = subprocess.run(command([]), env=child_environment(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, timeout=5)
        self.assertEqual(done.returncode, 68, done.stdout)
        self.assertRegex(done.stdout, b"^" + re.escape(settings_lines()) +
                         report_pattern("Device unavailable") + b"$")
        self.assertEqual(sorted(self.box.contents()), ["messages"])
        dos_box = "C:" + self.box.dir.replace("/", "\\")
        self.before = datetime.datetime.now().replace(microsecond=0)
        done = subprocess.run(
            command(["/M" + dos_box + "\\MESSAGES", "/O" + dos_box + "\\LOG"]),
            env=child_environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=5)
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assert_log_lines(self.box.read("log"), [user_name("m 1")])

    def test_nul_as_output_file(self):
        self.prepare({"messages": "m", "sub/nodes": "sub"})
        before = self.box.contents()
        for name in ("/ONUL", "/Onul", "/OSUB\\NUL"):
            with self.subTest(name):
                status, stdout = self.run_timed(name)
                self.assertEqual(status, 0, stdout)
                self.assert_result_line(
                    stdout, b"Using MESSAGE file messages\r\nUsing OUTPUT file  " +
                    name[2:].upper().encode() + b"\r\nTo process node 1 \r\n", user_name("m 1"))
                self.assertEqual(self.box.contents(), before)


if __name__ == "__main__":
    unittest.main()
