"""The screen form and the key prompt, on a real pseudo-terminal."""

import datetime
import fcntl
import os
import re
import select
import signal
import subprocess
import termios
import time
import unittest

from kestrin_e2e import (KestrinTestCase, child_environment, command, message_file,
                         report_pattern, settings_lines, under_runner, user_name)

PROMPT = b"\r\nHit any key to return to system"
NAMES = [f"User of node {i}" for i in range(3)]


def pending_input(terminal):
    """What is still in the terminal's input queue for the next program that
    reads it (the shell), taken without waiting."""
    settings = termios.tcgetattr(terminal)
    settings[3] &= ~(termios.ICANON | termios.ECHO)
    settings[6][termios.VMIN] = 0
    settings[6][termios.VTIME] = 0
    termios.tcsetattr(terminal, termios.TCSANOW, settings)
    return os.read(terminal, 4096)


class PtyRun:
    """kestrin with standard output (and standard input, unless `stdin_tty` is
    false) on a new pseudo-terminal that is its controlling terminal. The
    terminal passes output through unchanged (no OPOST), so the bytes read
    are the bytes the program wrote; input is a normal cooked line with echo."""

    def __init__(self, args, cwd, env=None, columns=80, stdin_tty=True):
        self.master, self.slave = os.openpty()
        settings = termios.tcgetattr(self.slave)
        settings[1] &= ~termios.OPOST
        termios.tcsetattr(self.slave, termios.TCSANOW, settings)
        termios.tcsetwinsize(self.slave, (24, columns))
        self.settings_before = termios.tcgetattr(self.slave)
        self.output = b""
        stdin = self.slave if stdin_tty else subprocess.DEVNULL
        self.process = subprocess.Popen(
            command(args), cwd=cwd, env=child_environment(env), stdin=stdin, stdout=self.slave,
            stderr=self.slave, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(1, termios.TIOCSCTTY, 0))

    def read_for(self, seconds):
        """Collects output for up to `seconds`, returning early when none is left."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.master], [], [], left)[0]:
                break
            self.output += os.read(self.master, 4096)

    def read_until(self, text, seconds=10):
        deadline = time.monotonic() + seconds
        while text not in self.output and time.monotonic() < deadline:
            if select.select([self.master], [], [], deadline - time.monotonic())[0]:
                self.output += os.read(self.master, 4096)
        if text not in self.output:
            raise AssertionError(f"{text!r} not in {self.output!r}")

    def type(self, keys):
        os.write(self.master, keys)

    def finish(self, seconds=10):
        """Waits for the end; returns (status, all output)."""
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        finally:
            self.read_for(0.2)
            self.settings_after = termios.tcgetattr(self.slave)
            self.input_left = pending_input(self.slave)
            os.close(self.master)
            os.close(self.slave)
        return status, self.output


@unittest.skipIf(under_runner(), "terminal of the POSIX build")
class TerminalTest(KestrinTestCase):

    def start(self, *args, **kwargs):
        run = PtyRun(args, self.box.dir, **kwargs)
        self.addCleanup(lambda: run.process.poll() is None and run.process.kill())
        return run

    def run_on_pty(self, *args, **kwargs):
        if self.before is None:
            self.before = datetime.datetime.now().replace(microsecond=0)
        result = self.start(*args, **kwargs).finish()
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        return result

    def test_screen_form_lines(self):
        self.box.write("messages", message_file(NAMES))
        name = user_name(NAMES[1])
        self.assertEqual(len(b"User was " + name), 40)
        wrapped = (b"Using MESSAGE file messages\r\nUsing OUTPUT file  \r\n" + b"B" * 80 +
                   b"\r\n" + b"B" * 20 + b"\r\nTo process node 1 \r\n")
        cases = [
            # columns, arguments, settings lines, what follows the user name
            (80, [], settings_lines(), b""),
            (40, [], settings_lines(), b"\r\n"),
            # only a terminal of exactly 40 columns is narrow
            (39, [], settings_lines(), b""),
            # a name longer than the line wraps at the console width
            (80, ["/O" + "B" * 100], wrapped, b""),
        ]
        for columns, args, settings, after_name in cases:
            with self.subTest(columns=columns, args=args):
                status, output = self.run_on_pty(*args, columns=columns)
                self.assertEqual(status, 0, output)
                self.assertNotIn(b"Hit any key", output)
                self.assert_result_line(output, settings, name + after_name)

    def test_user_name_shows_cp437_glyphs_and_no_control_code(self):
        stored = b"\x01A\x1bB\x9bC\xc9D\tE"
        self.box.write("messages", message_file([b"", stored]))
        trailing = b" " * (31 - len(stored))
        cases = [
            ("C.UTF-8", "☺A←B¢C╔D".encode() + b" " * 7 + b"E" + trailing),
            # Without UTF-8 the terminal is taken to speak CP437 for the
            # printable codes; the others, and 0x80-0x9F (C1 controls), are "?".
            ("C", b"?A?B?C\xc9D" + b" " * 7 + b"E" + trailing),
        ]
        for lang, shown in cases:
            with self.subTest(lang):
                env = {"LANG": lang, "LC_ALL": "", "LC_CTYPE": ""}
                status, output = self.run_on_pty(env=env, stdin_tty=False)
                self.assertEqual(status, 0, output)
                self.assertNotIn(b"\x1b", output)
                self.assertNotIn(b"\x9b", output)
                self.assertNotIn(b"\t", output)
                self.assert_result_line(output, settings_lines(), shown)

    def test_user_name_through_a_terminal_channel_is_drawn_too(self):
        stored = b"\x01A\x1bB\x9bC\xc9D\tE\x1b[2J\x1b]0;t\x07"
        self.box.write("messages", message_file([b"", stored]))
        trailing = b" " * (31 - len(stored))
        cases = [
            # the log line starts at column 1: its TAB draws 8 blanks, the
            # result line's 7
            ("C.UTF-8", "☺A←B¢C╔D".encode(), "E←[2J←]0;t\x07".encode()),
            ("C", b"?A?B?C\xc9D", b"E?[2J?]0;t\x07"),
        ]
        for lang, head, tail in cases:
            with self.subTest(lang):
                env = {"LANG": lang, "LC_ALL": "", "LC_CTYPE": ""}
                self.before = datetime.datetime.now().replace(microsecond=0)
                status, output = self.start("/OCON", env=env, stdin_tty=False).finish()
                self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
                self.assertEqual(status, 0, output)
                self.assertNotIn(b"\x1b", output)
                self.assertNotIn(b"\x9b", output)
                self.assertNotIn(b"\t", output)
                settings = settings_lines(output=b"CON")
                log_line = head + b" " * 8 + tail + trailing + b" "
                self.assertTrue(output.startswith(settings + log_line), output)
                rest = output[len(settings + log_line):]
                self.assert_clock(rest[:19])
                self.assertEqual(rest[19:21], b"\r\n")
                self.assert_result_line(rest[21:], b"", head + b" " * 7 + tail + trailing)

    def test_key_prompt_after_an_error(self):
        for key in (b"y", b"\x03"):  # Ctrl-C is a key like any other
            with self.subTest(key=key):
                run = self.start()
                run.read_until(PROMPT)
                time.sleep(0.05)
                run.type(b"x")  # typed during the pause: discarded, not echoed
                run.read_for(0.5)
                self.assertIsNone(run.process.poll(), "the wait ended before a key came")
                run.type(key)
                status, output = run.finish()
                self.assertEqual(status, 53)
                # Neither the x nor the key is echoed.
                self.assertRegex(output, b"^" + re.escape(settings_lines()) +
                                 report_pattern("File not found") +
                                 re.escape(PROMPT + b"\r\n") + b"$")
                self.assertEqual(run.settings_after, run.settings_before)

    def test_the_rest_of_a_split_key_never_reaches_the_shell(self):
        # A key that sends an escape sequence may reach the terminal in two
        # parts: the wait takes the first byte as the key and discards what
        # follows within a moment, so that no "[A" is left for the shell.
        for first, rest, gap in ((b"\x1b", b"[A", 0.003), (b"\x1b[", b"15~", 0.008),
                                 (b"\x1bO", b"P", 0.005)):
            with self.subTest(key=first + rest):
                for _ in range(3):
                    run = self.start()
                    run.read_until(PROMPT)
                    run.read_for(0.5)
                    sent = time.monotonic()
                    run.type(first)
                    time.sleep(gap)
                    run.type(rest)
                    # A stalled test that sent the rest late tells nothing: try again.
                    late = time.monotonic() - sent > gap + 0.01
                    status, output = run.finish()
                    if not late:
                        break
                self.assertEqual(status, 53)
                self.assertTrue(output.endswith(PROMPT + b"\r\n"), output)
                self.assertEqual(run.input_left, b"")
                self.assertEqual(run.settings_after, run.settings_before)

    def test_signal_during_the_key_wait_puts_the_terminal_back(self):
        run = self.start()
        run.read_until(PROMPT)
        run.read_for(0.5)
        run.process.send_signal(signal.SIGTERM)
        status, _ = run.finish()
        self.assertEqual(status, -signal.SIGTERM)
        self.assertEqual(run.settings_after, run.settings_before)

    def test_ending_signal_during_a_raw_device_read_puts_the_terminal_back(self):
        for name in ("KYBD:", "CON"):
            for ending in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
                with self.subTest(name=name, signal=ending.name):
                    run = self.start("/M" + name)
                    run.read_until(b"To process node 1 \r\n")
                    run.read_for(0.3)
                    self.assertIsNone(run.process.poll(), "the read ended before a key came")
                    run.process.send_signal(ending)
                    status, _ = run.finish()
                    self.assertEqual(status, -ending)
                    self.assertEqual(run.settings_after, run.settings_before)

    def test_con_as_output_file_is_the_terminal(self):
        self.box.write("messages", message_file(NAMES))
        name = user_name(NAMES[1])
        self.before = datetime.datetime.now().replace(microsecond=0)
        run = self.start("/OCON")
        status, output = run.finish()
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        self.assertEqual(status, 0, output)
        # A character device gets each line at the end of its print statement.
        settings = settings_lines(output=b"CON")
        self.assertTrue(output.startswith(settings), output)
        log_line = output[len(settings):len(settings) + 53]
        self.assert_log_lines(log_line, [name])
        self.assert_result_line(output[len(settings) + 53:], b"", name)
        self.assertEqual(run.settings_after, run.settings_before)
        self.assertEqual(sorted(self.box.contents()), ["messages"])

    def test_no_prompt_with_standard_input_redirected(self):
        status, output = self.run_on_pty(stdin_tty=False)
        self.assertEqual(status, 53)
        self.assertRegex(output, b"^" + re.escape(settings_lines()) +
                         report_pattern("File not found") + b"$")

    def test_no87_text_comes_first(self):
        for value, first in [("hello", b"hello\r\n"), ("   ", b"")]:
            with self.subTest(value=value):
                status, output = self.run_on_pty(env={"NO87": value}, stdin_tty=False)
                self.assertEqual(status, 53)
                self.assertRegex(output, b"^" + re.escape(first + settings_lines()) +
                                 report_pattern("File not found") + b"$")


if __name__ == "__main__":
    unittest.main()
