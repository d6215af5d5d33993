"""lab/suite.py, which runs a build's CTest list on a machine without CTest:
the emulator must leave every command, and each test's verdict and skipped
cases must be what CTest and the test's own output say."""
import sys
import unittest

import suite

EMULATOR = "/usr/bin/qemu-arm -cpu cortex-a7"


def listing(*tests):
    return {"tests": [{"name": name, "command": command, "properties": properties}
                      for name, command, properties in tests]}


class KernelListTest(unittest.TestCase):
    def test_the_emulator_leaves_every_command_and_the_environment(self):
        env = {"name": "ENVIRONMENT", "value": ["KESTRIN_RUNNER=" + EMULATOR, "KESTRIN_SYSTEM=Linux"]}
        tests = suite.from_ctest(listing(
            ("unit", ["/usr/bin/qemu-arm", "-cpu", "cortex-a7", "/b/tests/unit", "--gtest_filter=A.B"], []),
            ("probe", ["/usr/bin/sh", "-c", 'exec "$@"', "sh", "/usr/bin/qemu-arm", "-cpu", "cortex-a7",
                       "/b/probe"], []),
            ("e2e", ["/usr/bin/python3", "-m", "unittest", "-v", "test_job.py"], [env]),
        ), "/b", kernel=True)
        self.assertEqual([t["command"] for t in tests],
                         [["/b/tests/unit", "--gtest_filter=A.B"],
                          ["/usr/bin/sh", "-c", 'exec "$@"', "sh", "/b/probe"],
                          ["/usr/bin/python3", "-m", "unittest", "-v", "test_job.py"]])
        self.assertEqual(tests[2]["env"], {"KESTRIN_SYSTEM": "Linux"})
        # under the emulator, everything as CTest has it
        kept = suite.from_ctest(listing(("e2e", ["/usr/bin/python3"], [env])), "/b", kernel=False)
        self.assertEqual(kept[0]["env"]["KESTRIN_RUNNER"], EMULATOR)


def shell_test(script, **properties):
    test = {"name": "t", "command": ["/bin/sh", "-c", script], "env": {}, "cwd": "/",
            "timeout": 30, "pass": [], "fail": [], "skip": [], "skip_code": None,
            "will_fail": False, "serial": False}
    test.update(properties)
    return test


class VerdictTest(unittest.TestCase):
    def test_verdicts_as_ctest_gives_them(self):
        cases = [
            ("status 0", shell_test("exit 0"), "pass"),
            ("status 1", shell_test("exit 1"), "fail"),
            # CMake's "." takes a newline too
            ("pass expression over lines", shell_test("echo overflow; echo status 134",
                                                       **{"pass": ["overflow.*status 134"]}), "pass"),
            ("pass expression missing", shell_test("echo status 0", **{"pass": ["status 134"]}), "fail"),
            ("skip expression", shell_test("echo '[  SKIPPED ] A.B'; exit 0",
                                           skip=[r"\[  SKIPPED \]"]), "skip"),
            ("skip code", shell_test("exit 77", skip_code=77), "skip"),
            ("fail expression", shell_test("echo broken", fail=["broken"]), "fail"),
            ("timeout", shell_test("sleep 5", timeout=0.2), "timeout"),
        ]
        for name, test, verdict in cases:
            with self.subTest(name):
                self.assertEqual(suite.run_one(test)["verdict"], verdict)


UNITTEST_OUTPUT = """\
test_plain (test_faults.LockedLog.test_plain) ... ok
test_documented (test_faults.LockedLog.test_documented)
The first line of its docstring. ... skipped 'the kernel does not show where a process sleeps'
test_other (test_faults.HostFailures.test_other) ... skipped 'the emulator needs descriptors'

----------------------------------------------------------------------
Ran 3 tests in 0.5s

OK (skipped=2)
"""

GTEST_OUTPUT = """\
[ RUN      ] TerminalTest.Raw
tests/host/test_terminal.cc:12: Skipped
no terminal here
[  SKIPPED ] TerminalTest.Raw (0 ms)
"""


class SkippedCasesTest(unittest.TestCase):
    def test_each_skip_with_its_case_and_reason(self):
        self.assertEqual(suite.skipped_cases("e2e.test_faults", UNITTEST_OUTPUT),
                         (3, [("LockedLog.test_documented", "the kernel does not show where a process sleeps"),
                              ("HostFailures.test_other", "the emulator needs descriptors")]))
        self.assertEqual(suite.skipped_cases("TerminalTest.Raw", GTEST_OUTPUT),
                         (1, [("TerminalTest.Raw", "no terminal here")]))
        self.assertEqual(suite.skipped_cases("A.B", "[       OK ] A.B (0 ms)\n"), (1, []))


if __name__ == "__main__":
    sys.exit(unittest.main())
