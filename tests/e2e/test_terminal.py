"""The screen form and the key prompt, on a real pseudo-terminal."""

import datetime
import fcntl
import os
import re
import resource
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

from kestrin_e2e import (HAS_PROC, KestrinTestCase, child_environment, command, emulated,
                         message_file, pseudo_terminal, report_pattern, settings_lines,
                         under_runner, user_name)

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


def ending_signals():
    """Every signal whose default action ends the program: the real-time
    ones too, but not under an emulator, which keeps some for itself."""
    names = ["SIGTERM", "SIGHUP", "SIGINT", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM",
             "SIGPROF", "SIGVTALRM", "SIGXCPU", "SIGPOLL", "SIGPWR", "SIGSTKFLT", "SIGSYS",
             "SIGTRAP", "SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"]
    found = [getattr(signal, name) for name in names if hasattr(signal, name)]
    if not emulated():
        found += [signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]
    return found


def signal_name(number):
    if signal.SIGRTMIN < number < signal.SIGRTMAX:
        return f"SIGRTMIN+{number - signal.SIGRTMIN}"
    return signal.Signals(number).name


def no_core_file():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


# A job-control shell in a few lines: the session leader on the terminal,
# which runs the program (argv[2:]) as a job in a process group of its own
# in the foreground, and tells its pid, then its exit status, on the
# descriptor argv[1].
JOB_SHELL = r"""
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
go_read, go_write = os.pipe()
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.close(go_write)
    os.read(go_read, 1)
    os.close(go_read)
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execvp(sys.argv[2], sys.argv[2:])
os.setpgid(pid, pid)
os.tcsetpgrp(0, pid)
os.write(go_write, b"x")
report = int(sys.argv[1])
os.write(report, b"%d\n" % pid)
_, status = os.waitpid(pid, 0)
os.write(report, b"%d\n" % os.waitstatus_to_exitcode(status))
"""


class TerminalOutput:
    """What a run wrote on its pseudo-terminal (`master`), as read so far
    (`output`)."""

    def read_until(self, text, seconds=10):
        deadline = time.monotonic() + seconds
        while text not in self.output and time.monotonic() < deadline:
            if select.select([self.master], [], [], deadline - time.monotonic())[0]:
                self.output += os.read(self.master, 4096)
        if text not in self.output:
            raise AssertionError(f"{text!r} not in {self.output!r}")


class JobRun(TerminalOutput):
    """kestrin as a job of a shell on a new pseudo-terminal, as in a login
    session: standard input and output the terminal, its process group not
    orphaned, so that stop signals stop it."""

    def __init__(self, cwd, args=()):
        self.master, self.slave = pseudo_terminal()
        settings = termios.tcgetattr(self.slave)
        settings[1] &= ~termios.OPOST
        termios.tcsetattr(self.slave, termios.TCSANOW, settings)
        self.settings_before = termios.tcgetattr(self.slave)
        self.output = b""
        report_read, report_write = os.pipe()
        self.shell = subprocess.Popen(
            [sys.executable, "-c", JOB_SHELL, str(report_write), *command(list(args))], cwd=cwd,
            env=child_environment(), stdin=self.slave, stdout=self.slave, stderr=self.slave,
            start_new_session=True, pass_fds=(report_write,),
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(report_write)
        self.report = os.fdopen(report_read, "rb")
        self.pid = int(self.report.readline())

    def settings(self):
        return termios.tcgetattr(self.slave)

    def state(self):
        with open(f"/proc/{self.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    def wait_for(self, done, what, seconds=5):
        deadline = time.monotonic() + seconds
        while not done():
            if time.monotonic() > deadline:
                raise AssertionError(f"never {what}: {self.output!r}")
            time.sleep(0.005)

    def read_rest(self):
        while select.select([self.master], [], [], 0.1)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk
        return self.output

    def status(self, seconds):
        """The program's exit status once it has ended, None when it has not
        within `seconds`."""
        if not select.select([self.report], [], [], seconds)[0]:
            return None
        return int(self.report.readline())

    def kill(self):
        if self.shell.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.shell.kill()
            self.shell.wait()

    def close(self):
        self.shell.wait(10)
        self.report.close()
        os.close(self.master)
        os.close(self.slave)



class PtyRun(TerminalOutput):
    """kestrin with standard output (and standard input, unless `stdin_tty` is
    false) on a new pseudo-terminal that is its controlling terminal. The
    terminal passes output through unchanged (no OPOST), so the bytes read
    are the bytes the program wrote; input is a normal cooked line with echo.
    The program starts with the signals `blocked` blocked."""

    def __init__(self, args, cwd, env=None, columns=80, stdin_tty=True, blocked=()):
        self.master, self.slave = pseudo_terminal()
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
            preexec_fn=lambda: (fcntl.ioctl(1, termios.TIOCSCTTY, 0), no_core_file(),
                                signal.pthread_sigmask(signal.SIG_BLOCK, blocked)))

    def read_for(self, seconds):
        """Collects output for up to `seconds`, returning early when none is left."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.master], [], [], left)[0]:
                break
            self.output += os.read(self.master, 4096)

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
        # Ctrl-C and Ctrl-Z are keys like any other: no interrupt, no stop.
        for key in (b"y", b"\x03", b"\x1a"):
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

    def start_and_signal_each(self, cases, ready):
        """Starts one run per (arguments, signal) case at once, waits until
        each shows `ready` on its terminal and is in raw mode, sends it its
        signal, and checks that it ended by that signal with the terminal's
        settings as they were."""
        runs = [(args, ending, self.start(*args)) for args, ending in cases]
        for args, ending, run in runs:
            run.read_until(ready)
            deadline = time.monotonic() + 5
            while termios.tcgetattr(run.slave)[3] & termios.ICANON:
                self.assertLess(time.monotonic(), deadline, f"{args}: never raw")
                time.sleep(0.005)
        for args, ending, run in runs:
            self.assertIsNone(run.process.poll(), f"{args}: ended before a key came")
            run.process.send_signal(ending)
        for args, ending, run in runs:
            with self.subTest(args=args, signal=signal_name(ending)):
                self.assertEqual(run.process.wait(10), -ending)
                self.assertEqual(termios.tcgetattr(run.slave), run.settings_before)
                os.close(run.master)
                os.close(run.slave)

    def test_signal_during_the_key_wait_puts_the_terminal_back(self):
        self.start_and_signal_each([([], ending) for ending in ending_signals()], PROMPT)

    def test_ending_signal_during_a_raw_device_read_puts_the_terminal_back(self):
        self.start_and_signal_each([(["/M" + name], ending) for name in ("KYBD:", "CON")
                                    for ending in ending_signals()], b"To process node 1 \r\n")

    @unittest.skipUnless(HAS_PROC,
                         "needs /proc: it alone shows that the run, no child of the test, stopped")
    def test_stop_and_continue_during_the_key_wait(self):
        # As a shell does, on each stop: takes the terminal back in line
        # mode; on the continue: gives it to the run again. Each run is
        # stopped twice; while it is stopped, the sysop changes the erase
        # key, and the run puts back the settings as they were changed.
        # (A SIGSTOP cannot be caught: nothing is put back, nothing taken.)
        for stop in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGSTOP):
            with self.subTest(signal=stop.name):
                job = JobRun(self.box.dir)
                self.addCleanup(job.kill)
                job.read_until(PROMPT)
                job.wait_for(lambda: not job.settings()[3] & termios.ICANON, "raw")
                put_back = job.settings_before
                for erase in (b"\x08", b"\x15"):
                    os.kill(job.pid, stop)
                    job.wait_for(lambda: job.state() == "T", "stopped")
                    if stop != signal.SIGSTOP:
                        self.assertEqual(job.settings(), put_back, "put back to stop")
                        put_back = [*put_back[:6], list(put_back[6])]
                        put_back[6][termios.VERASE] = erase
                    termios.tcsetattr(job.slave, termios.TCSANOW, put_back)
                    os.kill(job.pid, signal.SIGCONT)
                    job.wait_for(lambda: not job.settings()[3] & termios.ICANON, "raw again")
                    time.sleep(0.05)
                    self.assertIsNone(job.status(0), "ended before a key came")
                os.write(job.master, b"k")
                status = job.status(10)
                output = job.read_rest()
                self.assertEqual(status, 53, output)
                self.assertTrue(output.endswith(PROMPT + b"\r\n"), output)  # k not echoed
                self.assertEqual(job.settings(), put_back)
                job.close()

    def test_signals_the_caller_blocked_stay_blocked(self):
        # Sent during the key wait, they are still pending when the run ends
        # by itself, also after a stop that the kernel drops.
        blocked = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1, signal.SIGCONT]
        run = self.start(blocked=blocked)
        run.read_until(PROMPT)
        deadline = time.monotonic() + 5
        while termios.tcgetattr(run.slave)[3] & termios.ICANON:
            self.assertLess(time.monotonic(), deadline, "never raw")
            time.sleep(0.005)
        for blocked_signal in blocked:
            run.process.send_signal(blocked_signal)
        run.process.send_signal(signal.SIGTSTP)
        time.sleep(0.2)
        self.assertIsNone(run.process.poll(), "a blocked signal ended the key wait")
        run.type(b"k")
        status, output = run.finish()
        self.assertEqual(status, 53)
        self.assertTrue(output.endswith(PROMPT + b"\r\n"), output)
        self.assertEqual(run.settings_after, run.settings_before)

    def test_stop_that_the_kernel_drops_leaves_the_key_wait_as_it_was(self):
        # A run whose process group no shell controls is not stopped by
        # SIGTSTP: it puts the terminal back, is not stopped, and takes its
        # key wait up again.
        run = self.start()
        run.read_until(PROMPT)
        deadline = time.monotonic() + 5
        while termios.tcgetattr(run.slave)[3] & termios.ICANON:
            self.assertLess(time.monotonic(), deadline, "never raw")
            time.sleep(0.005)
        run.process.send_signal(signal.SIGTSTP)
        time.sleep(0.1)
        self.assertEqual(termios.tcgetattr(run.slave)[3] & (termios.ICANON | termios.ECHO), 0)
        run.type(b"k")
        status, output = run.finish()
        self.assertEqual(status, 53)
        self.assertTrue(output.endswith(PROMPT + b"\r\n"), output)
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
