"""What the Python root tests that drive the daemon's programs share: the
entry that runs a test file inside the root sandbox's daemon mode, and a
bounded wait for a condition.

A test file ends with sandboxed.main(__file__, set_build_dir), where
set_build_dir receives the absolute --build-dir; outside the sandbox the
file runs itself inside it (with the other arguments, test names for
unittest), inside it runs its tests. tools names the paths where the
sandbox puts its tool recorder.

A run whose tests passed but skipped some exits with SKIPPED after naming
each skip and its reason; the CTest registrations know that code
(SKIP_RETURN_CODE), so a machine without what a test needs reports the
test as skipped rather than passed."""

import argparse
import os
import subprocess
import sys
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANDBOX = os.path.join(SOURCE, "tests", "sandbox", "run-in-sandbox.sh")

# The exit status of a run that skipped tests; also the sandbox's own when
# it cannot run as root.
SKIPPED = 77


def wait_for(condition, what, seconds=60):
    """The first true value of condition(), asked every 50 ms; a safety net
    of seconds against a hung test, never a measurement."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def run_tests(test_file, arguments):
    """Runs the file's tests as unittest.main does; the exit status: 1 on a
    failure, SKIPPED when tests were skipped, else 0."""
    result = unittest.main(argv=[test_file] + arguments, exit=False).result
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print("SKIPPED %s: %s" % (test.id(), reason), flush=True)
        return SKIPPED
    return 0


def main(test_file, set_build_dir, tools=()):
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--inside", action="store_true")
    args, rest = parser.parse_known_args()
    build_dir = os.path.abspath(args.build_dir)
    set_build_dir(build_dir)
    test_file = os.path.abspath(test_file)
    if args.inside:
        sys.exit(run_tests(test_file, rest))
    placed = [option for tool in tools for option in ("--tool", tool)]
    status = subprocess.run([SANDBOX, "--daemon"] + placed +
                            ["/usr/bin/python3", test_file, "--inside", "--build-dir", build_dir] +
                            rest).returncode
    sys.exit(status)
