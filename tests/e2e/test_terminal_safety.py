"""No byte of a user name reaches a terminal as a control code.

Every byte value that a user name can hold goes through the screen form on a
real pseudo-terminal, under a UTF-8 locale and under LANG=C. The terminal
passes output through unchanged (no OPOST), so the bytes read from it are the
bytes the program wrote. Only the program's own CR LF line ends and the BEL
of a name's byte 7 may be control codes; there is never an ESC, a DEL or, in
UTF-8, a C1 control. The log still gets every name byte for byte.
"""

import os
import select
import subprocess
import termios
import time
import unittest

from kestrin_e2e import (LOG_LINE_LENGTH, NAME_LENGTH, KestrinTestCase, child_environment,
                         command, pseudo_terminal, under_runner)

BELL, LINE_FEED, RETURN = 7, 10, 13
# A 0x1A ends a message file on disk, so no user name can hold one.
END_OF_FILE = 0x1A


def names_covering_every_byte():
    """User names of 31 bytes that hold every byte value but 0x1A once."""
    values = [b for b in range(256) if b != END_OF_FILE]
    values += [ord("A")] * (-len(values) % NAME_LENGTH)
    return [bytes(values[i:i + NAME_LENGTH]) for i in range(0, len(values), NAME_LENGTH)]


NAMES = names_covering_every_byte()


def run_on_pty(args, cwd, env):
    """Runs kestrin with standard output on a new 80-column pseudo-terminal
    and standard input from /dev/null; returns (status, bytes written)."""
    master, slave = pseudo_terminal()
    try:
        settings = termios.tcgetattr(slave)
        settings[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, settings)
        termios.tcsetwinsize(slave, (24, 80))
        process = subprocess.Popen(command(args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                   stdout=slave, stderr=subprocess.DEVNULL)
        os.close(slave)
        slave = -1
        output = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if not select.select([master], [], [], deadline - time.monotonic())[0]:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the program has closed its side
                break
            if not chunk:
                break
            output += chunk
        return process.wait(10), output
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)


@unittest.skipIf(under_runner(), "terminal of the POSIX build")
class TerminalSafety(KestrinTestCase):

    def setUp(self):
        super().setUp()
        self.box.write("messages", b"".join(name + b" " * 97 for name in NAMES))

    def assert_only_own_control_codes(self, output, name):
        for at, byte in enumerate(output):
            context = f"byte {byte:#04x} at {at} of {output!r}"
            if byte == RETURN:
                self.assertEqual(output[at + 1:at + 2], b"\n", context)
            elif byte == LINE_FEED:
                self.assertEqual(output[at - 1:at], b"\r", context)
            elif byte != BELL:
                self.assertGreaterEqual(byte, 0x20, context)
                self.assertNotEqual(byte, 0x7F, context)
        self.assertEqual(output.count(BELL), name.count(BELL), output)

    def run_every_node(self, lang):
        env = child_environment({"LANG": lang})
        for variable in ("LC_ALL", "LC_CTYPE"):
            env.pop(variable, None)
        outputs = []
        for node, name in enumerate(NAMES):
            status, output = run_on_pty([f"/N{node}"], self.box.dir, env)
            self.assertEqual(status, 0, output)
            self.assertIn(b"User was ", output)
            outputs.append(output)
        log = self.box.read("mylog.txt")
        self.assertEqual(len(log), LOG_LINE_LENGTH * len(NAMES))
        for node, name in enumerate(NAMES):
            self.assertEqual(log[node * LOG_LINE_LENGTH:][:NAME_LENGTH], name)
        return outputs

    def test_utf8_terminal_gets_glyphs_only(self):
        for name, output in zip(NAMES, self.run_every_node("C.UTF-8")):
            with self.subTest(name=name):
                self.assert_only_own_control_codes(output, name)
                text = output.decode("utf-8")  # strict: no raw byte outside a sequence
                c1 = [hex(ord(c)) for c in text if 0x80 <= ord(c) <= 0x9F]
                self.assertEqual(c1, [], output)

    def test_single_byte_terminal_gets_no_control_code(self):
        for name, output in zip(NAMES, self.run_every_node("C")):
            with self.subTest(name=name):
                self.assert_only_own_control_codes(output, name)


if __name__ == "__main__":
    unittest.main()
