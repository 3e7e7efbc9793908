#!/usr/bin/python3
"""The real trov_daemon's scanner over an installation with the build's own
signed modules, in the root sandbox's daemon mode: the scanner loads and
runs our modules, and a module that does not start (here the module list)
is reported once while the scanner serves all the same.

Usage: engine_start_test.py --build-dir DIR [TEST...]"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
MODULE_NOT_STARTED = "0x15100092"
NO_ENGINE = "0x1510000C"
COMPANIONS = ("scanner.so", "translator.so", "modlist.so", "confeng.so")


def mapped_files(pid):
    """The files mapped into the process."""
    with open("/proc/%d/maps" % pid) as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


class EngineStart(unittest.TestCase):
    def setUp(self):
        if not install_tree.module_files(BUILD_DIR):
            self.skipTest("the build wrote no signed modules")
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.addCleanup(running_daemon.kill_leftovers)

    def lines_with(self, event):
        return [line for line in self.daemon.syslog().splitlines() if event in line]

    def test_the_scanner_runs_our_modules(self):
        self.daemon.start()
        self.daemon.wait_started()
        mapped = mapped_files(self.daemon.scanner_pid())
        for companion in COMPANIONS:
            self.assertIn(os.path.join(install_tree.MODULES, companion), mapped)
        self.assertEqual(self.daemon.stop(), 0)
        self.assertEqual(self.lines_with(MODULE_NOT_STARTED), [])
        self.assertEqual(self.lines_with(NO_ENGINE), [])

    def test_a_module_that_does_not_start_is_reported_once(self):
        self.daemon.install()
        with open(os.path.join(install_tree.MODULES, "modlist.so"), "wb") as f:
            f.write(b"not the library the loader image pins\n")
        self.daemon.start()
        self.daemon.wait_started()
        mapped = mapped_files(self.daemon.scanner_pid())
        self.assertIn(os.path.join(install_tree.MODULES, "scanner.so"), mapped)
        self.assertEqual(self.daemon.stop(), 0)
        lines = self.lines_with(MODULE_NOT_STARTED)
        self.assertEqual(len(lines), 1, self.daemon.syslog())
        self.assertRegex(lines[0], r"warning\[.*: %s pelar$" % MODULE_NOT_STARTED)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
