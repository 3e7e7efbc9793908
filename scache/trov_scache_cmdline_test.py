#!/usr/bin/env python3
"""Runs the trov_scache program with its command-line options and checks the
output and exit status; none of these may reach for a daemon.
Usage: trov_scache_cmdline_test.py PROGRAM"""

import os
import re
import subprocess
import sys
import unittest

PROGRAM = None


def run(*args, program=None):
    return subprocess.run([program or PROGRAM, *args], capture_output=True, text=True,
                          timeout=20)


class CommandLineTest(unittest.TestCase):
    def test_version_shows_the_path_as_given(self):
        for option in ("-v", "--version"):
            result = run(option)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertRegex(result.stdout, r"^%s \(trov\) 1\.2\.5\.\S+\n$" % re.escape(PROGRAM))

        relative = os.path.join(".", os.path.relpath(PROGRAM))
        result = run("-v", program=relative)
        self.assertTrue(result.stdout.startswith(relative + " (trov) "), result.stdout)

    def test_help_lists_the_common_options(self):
        for option in ("-h", "--help"):
            result = run(option, "--bogus")
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.splitlines()
            self.assertEqual(lines[0], "Usage: trov_scache [OPTIONS..]")
            self.assertTrue(lines[1].endswith("Scan Cache"), lines[1])
            self.assertEqual(lines[3], "Common options:")
            self.assertRegex(lines[4], r"^  -h, --help {5}show help and quit$")
            self.assertRegex(lines[5], r"^  -v, --version {2}show version information and quit$")
            self.assertTrue(lines[-1].startswith("To report issues, please visit "))

    def test_command_line_errors_exit_64_without_output(self):
        for args in (["-x"], ["--bogus", "-h"], ["word"], ["--help=yes"], ["--", "-v"]):
            result = run(*args)
            self.assertEqual(result.returncode, 64, args)
            self.assertEqual(result.stdout, "", args)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
