#!/usr/bin/python3
"""Prints, after a failed ctest run, the lines of each failed test's output
that say what failed, so that the end of a long CI log names the cause and
not only the test.

Usage: failed_tests_digest.py BUILD_DIR"""

import os
import re
import sys

# Lines that say what failed: unittest's FAIL/ERROR headers and exceptions,
# GoogleTest's failure lines, sanitizer reports and our own "timed out".
TELLING = re.compile(r"^(FAIL|ERROR):|Error\b|Exception\b|Failure\b|^\[  FAILED  \]|"
                     r"Sanitizer|runtime error|timed out|Timeout|Expected|Which is|"
                     r"^\s+(Actual|Value of)")
LINES_PER_TEST = 12
WIDEST = 300


def outputs(log_path):
    """{test name: its output lines} of a LastTest.log."""
    found = {}
    name, lines = None, None
    with open(log_path, errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            heading = re.match(r"^\d+/\d+ Test: (.+)$", line)
            if heading:
                name, lines = heading.group(1), None
            elif name and line == "Output:":
                lines = []
            elif lines is not None and line == "<end of output>":
                found[name] = lines[1:]
                name, lines = None, None
            elif lines is not None:
                lines.append(line)
    return found


def main():
    temporary = os.path.join(sys.argv[1], "Testing", "Temporary")
    try:
        with open(os.path.join(temporary, "LastTestsFailed.log")) as failed_log:
            failed = [line.strip().split(":", 1)[1] for line in failed_log if ":" in line]
        found = outputs(os.path.join(temporary, "LastTest.log"))
    except OSError as error:
        print("no record of the failed tests: %s" % error)
        return
    for name in failed:
        telling = [line for line in found.get(name, []) if TELLING.search(line)]
        print("== %s" % name)
        for line in (telling or found.get(name, []))[-LINES_PER_TEST:]:
            print("   " + line[:WIDEST])


if __name__ == "__main__":
    main()
