"""The log on a serial line (COM1:, COM2:), with a pseudo-terminal standing in
for the line: the options of the name as the line holds them while the run
writes, the bytes that reach the line, and options that are refused.

The command tail reaches the program in upper case, so every name here is
written that way. While the run writes, the test holds the line's output
stopped, so that the settings can be read before the run puts them back.
"""

import datetime
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import termios
import time
import unittest

from kestrin_e2e import (CLOCK, KestrinTestCase, child_environment, command, emulated,
                         message_file, pseudo_terminal, report_pattern, settings_lines,
                         under_runner, user_name)

NAMES = [f"Caller {n}" for n in range(10)]


def stopped(pid):
    """Whether our child `pid` has stopped: waitpid() tells it once, and needs
    no /proc."""
    found, status = os.waitpid(pid, os.WUNTRACED | os.WNOHANG)
    return found == pid and os.WIFSTOPPED(status)


def traced_program(strace_pid):
    """The pid of the program that strace runs, once it runs, else None.
    (strace may first start a child of its own for a moment.)"""
    binary = command([])[-1].encode()
    try:
        with open(f"/proc/{strace_pid}/task/{strace_pid}/children") as f:
            children = [int(pid) for pid in f.read().split()]
        for pid in children:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0] == binary:
                    return pid
    except (OSError, ValueError):
        pass
    return None


def no_core_file():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def private_mount_namespace():
    """Whether a private mount namespace can be made here: as root, and where the
    root directory is a mount point (in a plain chroot it is not)."""
    if os.geteuid() != 0:
        return False
    try:
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


needs_private_mounts = unittest.skipUnless(
    private_mount_namespace(),
    "needs root and a private mount namespace (no chroot whose root is no mount point): "
    "mounts over /dev")

# Speed, odd parity not checked on input, two stop bits, CR to NL on input and
# no modem control: unlike every option below, so each shows applied or kept.
# (A pseudo-terminal always reports 8 data bits and no parity bit.)
BASE_SPEED = termios.B1200


def base_settings(line):
    settings = termios.tcgetattr(line)
    settings[0] = (settings[0] | termios.ICRNL) & ~termios.INPCK
    settings[2] |= termios.PARODD | termios.CSTOPB | termios.CLOCAL | termios.CREAD
    settings[4] = settings[5] = BASE_SPEED
    return settings


def received(master, seconds=0.05, end=None):
    """What the line has sent, collected until it is quiet for `seconds`, or
    up to 5 seconds until it ends with `end`."""
    data = b""
    deadline = time.monotonic() + 5
    while select.select([master], [], [], seconds if end is None else
                        max(0, deadline - time.monotonic()))[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        if end is not None and data.endswith(end):
            break
    return data


@unittest.skipIf(under_runner(), "serial lines of the POSIX build")
class SerialLineTest(KestrinTestCase):

    def setUp(self):
        super().setUp()
        self.box.write("messages", message_file(NAMES))
        self.master, self.line = pseudo_terminal()
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.line)
        termios.tcsetattr(self.line, termios.TCSANOW, base_settings(self.line))
        self.before_run = termios.tcgetattr(self.line)

    def start(self, tail, env=None):
        if self.before is None:
            self.before = datetime.datetime.now().replace(microsecond=0)
        env = {"KESTRIN_COM1": os.ttyname(self.line), **(env or {})}
        return subprocess.Popen(command([tail]), cwd=self.box.dir, env=child_environment(env),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                preexec_fn=no_core_file, process_group=0)

    def wait_for(self, done, what):
        deadline = time.monotonic() + 5
        while not done():
            self.assertLess(time.monotonic(), deadline, f"never {what}")
            time.sleep(0.005)

    def wait_until_set_up(self, run, tail):
        deadline = time.monotonic() + 5
        while termios.tcgetattr(self.line)[3] & termios.ICANON:
            if time.monotonic() > deadline or run.poll() is not None:
                run.kill()
                self.fail(f"{tail}: the line was never set up ({run.wait()})")
            time.sleep(0.005)

    def settings_while_writing(self, tail):
        """Runs kestrin with `tail`, holding the line's output until the run
        has set the line up; returns (status, stdout, settings, line bytes)."""
        termios.tcflow(self.line, termios.TCOOFF)
        run = self.start(tail)
        deadline = time.monotonic() + 5
        while termios.tcgetattr(self.line)[3] & termios.ICANON:
            if time.monotonic() > deadline or run.poll() is not None:
                termios.tcflow(self.line, termios.TCOON)
                run.kill()
                self.fail(f"{tail}: the line was never set up ({run.wait()})")
            time.sleep(0.005)
        during = termios.tcgetattr(self.line)
        termios.tcflow(self.line, termios.TCOON)
        stdout, _ = run.communicate(timeout=10)
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        return run.returncode, stdout, during, received(self.master, end=b"\r")

    def assert_line_got_the_log_line(self, data, node=1):
        """The log line as a serial line gets it: ended by CR alone."""
        name = user_name(NAMES[node])
        self.assertRegex(data, b"^" + re.escape(name) + b" " + CLOCK + b"\r$")
        self.assert_clock(data[len(name) + 1:-1])

    def test_options_as_the_line_holds_them_while_the_run_writes(self):
        parity_odd = termios.PARODD
        cases = [
            # options, speed, PARODD (None: not looked at), parity checked, two stop bits
            ("9600,E,7,2", termios.B9600, 0, True, True),
            ("300,O,5,1", termios.B300, parity_odd, True, False),
            ("115200,N,8,1", termios.B115200, None, False, False),
            ("2400,E,6,2", termios.B2400, 0, True, True),
            ("19200", termios.B19200, parity_odd, False, True),
            (",,7", BASE_SPEED, parity_odd, False, True),
            (",O,,1", BASE_SPEED, parity_odd, True, False),
            ("", BASE_SPEED, parity_odd, False, True),
        ]
        for options, speed, odd, checked, two_stop_bits in cases:
            with self.subTest(options=options):
                tail = "/OCOM1:" + options
                status, stdout, during, data = self.settings_while_writing(tail)
                self.assertEqual(status, 0, stdout)
                self.assert_result_line(stdout, settings_lines(output=tail[2:]),
                                        user_name(NAMES[1]))
                self.assert_line_got_the_log_line(data)
                iflag, oflag, cflag, lflag, ispeed, ospeed = during[:6]
                self.assertEqual((ispeed, ospeed), (speed, speed))
                if odd is not None:
                    self.assertEqual(cflag & termios.PARODD, odd)
                self.assertEqual(bool(iflag & termios.INPCK), checked)
                self.assertEqual(bool(cflag & termios.CSTOPB), two_stop_bits)
                self.assertEqual(cflag & (termios.CREAD | termios.CLOCAL),
                                 termios.CREAD | termios.CLOCAL)
                # raw: no CR to NL on input, no line editing, output as it is
                self.assertEqual(iflag & (termios.ICRNL | termios.IXON), 0)
                self.assertEqual(lflag & (termios.ICANON | termios.ECHO | termios.ISIG), 0)
                self.assertEqual(oflag & termios.OPOST, 0)
                self.assertEqual(termios.tcgetattr(self.line), self.before_run,
                                 "the line is put back after the run")

    def test_every_speed_of_the_line(self):
        # 1200 is the line's speed before the run: it shows only that it is accepted.
        for speed in (50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600,
                      19200, 38400, 57600, 115200, 230400):
            with self.subTest(speed=speed):
                status, stdout, during, data = self.settings_while_writing(f"/OCOM1:{speed}")
                self.assertEqual(status, 0, stdout)
                self.assert_line_got_the_log_line(data)
                code = getattr(termios, f"B{speed}")
                self.assertEqual((during[4], during[5]), (code, code))
                self.assertEqual(termios.tcgetattr(self.line), self.before_run)

    def test_options_before_another_switch(self):
        # The name then ends in the blank that the settings step leaves.
        for args in (["/OCOM1:9600,N,8,1", "/N3"], ["/OCOM1:", "/N3"]):
            with self.subTest(args=args):
                status, stdout = self.run_timed(*args, env={"KESTRIN_COM1": os.ttyname(self.line)})
                self.assertEqual(status, 0, stdout)
                self.assert_line_got_the_log_line(received(self.master, end=b"\r"), node=3)

    def test_ending_signal_during_a_read_puts_the_line_back(self):
        tail = "/MCOM1:2400,E,7,2"
        for ending in (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM,
                       signal.SIGSEGV, signal.SIGTSTP):
            with self.subTest(signal=ending.name):
                run = self.start(tail)
                self.wait_until_set_up(run, tail)
                during = termios.tcgetattr(self.line)
                self.assertEqual(during[4:6], [termios.B2400, termios.B2400])
                self.assertTrue(during[2] & termios.CSTOPB)
                time.sleep(0.05)
                self.assertIsNone(run.poll(), "the read ended before a byte came")
                put_back = self.before_run
                if ending == signal.SIGTSTP:
                    # Put back while stopped, set up again when continued,
                    # twice. While it is stopped, the sysop changes the line's
                    # speed and erase key: those are the settings put back.
                    for speed, erase in ((termios.B4800, b"\x08"), (termios.B300, b"\x15")):
                        run.send_signal(ending)
                        self.wait_for(lambda: stopped(run.pid), "stopped")
                        self.assertEqual(termios.tcgetattr(self.line), put_back)
                        put_back = termios.tcgetattr(self.line)
                        put_back[4] = put_back[5] = speed
                        put_back[6][termios.VERASE] = erase
                        termios.tcsetattr(self.line, termios.TCSANOW, put_back)
                        put_back = termios.tcgetattr(self.line)
                        run.send_signal(signal.SIGCONT)
                        self.wait_for(lambda: termios.tcgetattr(self.line) == during,
                                      "set up again")
                        self.assertIsNone(run.poll())
                    ending = signal.SIGTERM
                run.send_signal(ending)
                run.communicate(timeout=10)
                self.assertEqual(run.returncode, -ending)
                self.assertEqual(termios.tcgetattr(self.line), put_back)
                termios.tcsetattr(self.line, termios.TCSANOW, self.before_run)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    @unittest.skipIf(emulated(), "strace would trace the emulator")
    def test_continue_during_the_put_back_leaves_the_line_as_it_was(self):
        # Every ioctl is held for a moment after it has done its work: the
        # test sees the line put back while the run is still inside that
        # call, and continues it there, as a shell's fg may.
        if subprocess.run(["strace", "-qq", "-o", os.devnull, "true"]).returncode != 0:
            self.skipTest("strace cannot trace here")
        tail = "/OCOM1:9600,N,8,1"
        # A sanitizer build's leak check cannot run under a tracer.
        env = {"KESTRIN_COM1": os.ttyname(self.line),
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        traced = subprocess.Popen(
            ["strace", "-qq", "-o", os.devnull, "-e", "trace=ioctl", "-e",
             "inject=ioctl:delay_exit=300000", *command([tail])], cwd=self.box.dir,
            env=child_environment(env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            preexec_fn=no_core_file)
        self.addCleanup(traced.wait)
        self.addCleanup(traced.kill)
        run, raw, continued = None, False, False
        deadline = time.monotonic() + 30
        while traced.poll() is None and time.monotonic() < deadline:
            if run is None:
                run = traced_program(traced.pid)
            settings = termios.tcgetattr(self.line)
            if not settings[3] & termios.ICANON:
                raw = True
            elif raw and run is not None and not continued and settings == self.before_run:
                os.kill(run, signal.SIGCONT)
                continued = True
            time.sleep(0.005)
        if run is None:
            self.skipTest("the kernel does not tell a process's children")
        stdout, _ = traced.communicate(timeout=30)
        self.assertTrue(continued, "the line was never put back")
        self.assertEqual(traced.returncode, 0, stdout)
        self.assertEqual(termios.tcgetattr(self.line), self.before_run)

    def test_refused_options_leave_the_line_alone(self):
        for options in ("7X", "0", "-9600", "38401", "12345", "9600,X", "9600,N,4", "9600,N,9", "9600,N,8,0",
                        "9600,N,8,3", "9600,N,8,1,1"):
            with self.subTest(options=options):
                tail = "/OCOM1:" + options
                run = self.start(tail)
                stdout, _ = run.communicate(timeout=10)
                self.assertEqual(run.returncode, 64, stdout)
                self.assertRegex(stdout, b"^" + re.escape(settings_lines(output=tail[2:])) +
                                 report_pattern("Bad file name") + b"$")
                self.assertEqual(received(self.master), b"")
                self.assertEqual(termios.tcgetattr(self.line), self.before_run)

    def run_with_dev(self, tail, device, variables=None):
        """Runs kestrin with `tail` and no KESTRIN_COM1 or KESTRIN_COM2 (unless
        `variables` give one), in a mount namespace whose /dev holds only `device`,
        bound to the line (or nothing when `device` is None); returns (status,
        stdout)."""
        script = ('box=$1 line=$2 device=$3; shift 3; touch "$box/.line" && '
                  'mount --bind "$line" "$box/.line" && mount -t tmpfs none /dev && '
                  'if [ -n "$device" ]; then touch "/dev/$device" && '
                  'mount --bind "$box/.line" "/dev/$device"; fi && exec "$@"')
        env = child_environment()
        for variable in ("KESTRIN_COM1", "KESTRIN_COM2"):
            env.pop(variable, None)
        env.update(variables or {})
        if self.before is None:
            self.before = datetime.datetime.now().replace(microsecond=0)
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             self.box.dir, os.ttyname(self.line), device or "", *command([tail])],
            cwd=self.box.dir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            timeout=10)
        self.after = datetime.datetime.now() + datetime.timedelta(seconds=1)
        os.remove(self.box.path(".line"))
        return done.returncode, done.stdout

    @needs_private_mounts
    def test_default_lines(self):
        for tail, device, env in (("/OCOM1:", "ttyS0", None), ("/OCOM2:9600,N,8,1", "ttyS1", None),
                                  ("/OCOM1:", "ttyS0", {"KESTRIN_COM1": ""})):
            with self.subTest(tail=tail, env=env):
                status, stdout = self.run_with_dev(tail, device, env)
                self.assertEqual(status, 0, stdout)
                self.assert_result_line(stdout, settings_lines(output=tail[2:]),
                                        user_name(NAMES[1]))
                self.assert_line_got_the_log_line(received(self.master, end=b"\r"))
        for tail, device in (("/OCOM1:", None), ("/OCOM1:", "ttyS1"), ("/OCOM2:", "ttyS0")):
            with self.subTest(tail=tail, device=device):
                status, stdout = self.run_with_dev(tail, device)
                self.assertEqual(status, 68, stdout)
                self.assertRegex(stdout, b"^" + re.escape(settings_lines(output=tail[2:])) +
                                 report_pattern("Device unavailable") + b"$")
                self.assertEqual(received(self.master), b"")


if __name__ == "__main__":
    unittest.main()
