#!/usr/bin/env python3
"""A build's CTest suite, run without CTest, and what it left skipped.

  suite.py list BUILD [--kernel]     the tests (ctest --show-only) as JSON on
      stdout. --kernel: for a machine that runs the build's programs itself,
      the emulator that CMake put in front of them (KESTRIN_RUNNER) is taken
      out of every command, and KESTRIN_RUNNER out of the environment.
  suite.py run TESTS.json OUT.json [--jobs N] [--label L]
      runs them as CTest would (working folder, environment, timeout, the
      pass, fail and skip expressions, RUN_SERIAL alone) and writes every
      test's verdict, time, and the cases inside it that were skipped, with
      their reasons (unittest -v: "... skipped 'why'"; googletest: the
      message before "[  SKIPPED ]").
  suite.py table OUT.json...         totals and the skipped cases side by side

Used by lab/arm, where the ARM machines have no CMake of their own: the list
is made on this machine and run in the VM with its own python3.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

DEFAULT_TIMEOUT = 1500  # CTest's


def props(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def list_tests(build, kernel):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    return from_ctest(json.loads(out), build, kernel)


def from_ctest(listing, build, kernel):
    """The tests of `ctest --show-only=json-v1`'s listing, as run_one takes them."""
    tests = []
    for t in listing["tests"]:
        p = props(t)
        env = dict(e.split("=", 1) for e in p.get("ENVIRONMENT", []))
        command = t["command"]
        runner = env.get("KESTRIN_RUNNER", "")
        if kernel:
            env.pop("KESTRIN_RUNNER", None)
        tests.append({"name": t["name"], "command": command, "env": env,
                      "cwd": p.get("WORKING_DIRECTORY", build),
                      "timeout": p.get("TIMEOUT", DEFAULT_TIMEOUT),
                      "pass": p.get("PASS_REGULAR_EXPRESSION", []),
                      "fail": p.get("FAIL_REGULAR_EXPRESSION", []),
                      "skip": p.get("SKIP_REGULAR_EXPRESSION", []),
                      "skip_code": p.get("SKIP_RETURN_CODE"),
                      "will_fail": p.get("WILL_FAIL", False),
                      "serial": p.get("RUN_SERIAL", False),
                      "runner": runner})
    if kernel:
        # the emulator's words, wherever they stand in a command
        emulators = {tuple(shlex.split(t["runner"])) for t in tests if t["runner"]}
        for t in tests:
            for e in emulators:
                c, n = t["command"], len(e)
                for i in range(len(c) - n + 1):
                    if tuple(c[i:i + n]) == e:
                        t["command"] = c[:i] + c[i + n:]
                        break
    return tests


# (CMake's regular expressions let "." match a newline: re.S below.)
UNITTEST_CASE = re.compile(r"^(test\w*) \(([\w.]+)\)")
UNITTEST_SKIP = re.compile(r" \.\.\. skipped '(.*)'$")
UNITTEST_RAN = re.compile(r"^Ran (\d+) tests? in")
UNITTEST_SKIPPED = re.compile(r"skipped=(\d+)")


def skipped_cases(name, output):
    """(cases run, [(case, reason)]) from a test's output."""
    lines = output.splitlines()
    if any(UNITTEST_RAN.match(line) for line in lines):
        ran, skips, case = 0, [], None
        for line in lines:
            m = UNITTEST_CASE.match(line)
            if m:
                case = m.group(2).split(".")[-2] + "." + m.group(1)
            m = UNITTEST_SKIP.search(line)
            if m:
                skips.append((case or "?", m.group(1)))
            m = UNITTEST_RAN.match(line)
            if m:
                ran = int(m.group(1))
        return ran, skips
    for i, line in enumerate(lines):
        if line.startswith("[  SKIPPED ]"):
            j = i - 1
            while j >= 0 and not re.search(r": Skipped$", lines[j]):
                j -= 1
            reason = " ".join(l.strip() for l in lines[j + 1:i]) if j >= 0 else ""
            return 1, [(name, reason)]
    return 1, []


def run_one(t):
    env = dict(os.environ)
    env.update(t["env"])
    start = time.monotonic()
    try:
        r = subprocess.run(t["command"], cwd=t["cwd"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=t["timeout"])
        output, code = r.stdout.decode("utf-8", "replace"), r.returncode
    except subprocess.TimeoutExpired as e:
        output = (e.stdout or b"").decode("utf-8", "replace")
        code = None
    seconds = time.monotonic() - start
    if code is None:
        verdict = "timeout"
    elif any(re.search(p, output, re.S) for p in t["skip"]) or code == t["skip_code"]:
        verdict = "skip"
    elif t["pass"]:
        verdict = "pass" if any(re.search(p, output, re.S) for p in t["pass"]) else "fail"
    else:
        verdict = "pass" if (code == 0) != bool(t["will_fail"]) else "fail"
    if verdict == "pass" and any(re.search(p, output, re.S) for p in t["fail"]):
        verdict = "fail"
    cases, skips = skipped_cases(t["name"], output)
    result = {"name": t["name"], "verdict": verdict, "status": code,
              "seconds": round(seconds, 2), "cases": cases, "skipped": skips}
    if verdict in ("fail", "timeout"):
        result["output"] = output[-6000:]
    return result


def run(tests_file, out_file, jobs, label):
    tests = json.load(open(tests_file))
    start = time.monotonic()
    results = []
    parallel = [t for t in tests if not t["serial"]]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for r in pool.map(run_one, parallel):
            results.append(r)
            print("%-7s %6.1f s  %s" % (r["verdict"], r["seconds"], r["name"]), flush=True)
    for t in tests:
        if t["serial"]:
            r = run_one(t)
            results.append(r)
            print("%-7s %6.1f s  %s" % (r["verdict"], r["seconds"], r["name"]), flush=True)
    summary = {"label": label, "seconds": round(time.monotonic() - start, 1),
               "machine": os.uname().machine, "kernel": os.uname().release, "tests": results}
    with open(out_file, "w") as f:
        json.dump(summary, f, indent=1)
    return 0 if all(r["verdict"] in ("pass", "skip") for r in results) else 1


def totals(s):
    v = [r["verdict"] for r in s["tests"]]
    cases = sum(r["cases"] for r in s["tests"])
    skips = sum(len(r["skipped"]) for r in s["tests"])
    return ("%s (%s, %s): %d tests: %d passed, %d failed, %d timed out, %d skipped; "
            "%d cases, %d of them skipped; %.0f s"
            % (s["label"], s["machine"], s["kernel"], len(v), v.count("pass"), v.count("fail"),
               v.count("timeout"), v.count("skip"), cases, skips, s["seconds"]))


def table(files):
    for f in files:
        s = json.load(open(f))
        print(totals(s))
        for r in s["tests"]:
            if r["verdict"] in ("fail", "timeout"):
                print("  %s: %s" % (r["verdict"].upper(), r["name"]))
        reasons = {}
        for r in s["tests"]:
            for case, why in r["skipped"]:
                reasons.setdefault(why, []).append(case)
        for why, cases in sorted(reasons.items(), key=lambda kv: -len(kv[1])):
            print("  skipped %d: %s" % (len(cases), why))
            for c in cases:
                print("      %s" % c)


def main(argv):
    if len(argv) >= 2 and argv[0] == "list":
        json.dump(list_tests(argv[1], "--kernel" in argv[2:]), sys.stdout, indent=1)
        return 0
    if len(argv) >= 3 and argv[0] == "run":
        jobs, label = os.cpu_count() or 1, argv[1]
        rest = argv[3:]
        while rest:
            if rest[0] == "--jobs":
                jobs = int(rest[1])
            elif rest[0] == "--label":
                label = rest[1]
            rest = rest[2:]
        return run(argv[1], argv[2], jobs, label)
    if len(argv) >= 2 and argv[0] == "table":
        table(argv[1:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
