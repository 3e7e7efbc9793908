#!/usr/bin/python3
"""The real trov_daemon over the build's own signed modules, in the root
sandbox's daemon mode: the module update an install type asks for at every
scanner start (run once, a failure of it ignored), the scanner's own
start-up events when the translation module cannot render them, and the
scanner's fallback socket name, which the manager follows to start its
agents.

Usage: engine_hooks_daemon_test.py --build-dir DIR [TEST...]"""

import os
import re
import signal
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
UPDATE_START = "Start Antivirus modules update..."
UPDATE_DONE = "Antivirus modules update done."
NAME_TAKEN = "0x15100015"


class Base(unittest.TestCase):
    def setUp(self):
        if not install_tree.module_files(BUILD_DIR):
            self.skipTest("the build wrote no signed modules")
        self.addCleanup(running_daemon.kill_leftovers)


class ModuleUpdateAtStart(Base):
    def run_scanner(self, product):
        """The scanner alone (its standard output is the test's) until it
        serves; returns what it printed."""
        daemon = running_daemon.RunningDaemon(BUILD_DIR, product=product)
        daemon.install()
        scanner = subprocess.Popen([install_tree.DAEMON, "--scan-process"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        wait_for(daemon.answers_ping, "the scanner's answer")
        self.assertEqual(daemon.scanner_pid(), scanner.pid)
        scanner.send_signal(signal.SIGTERM)
        out, _ = scanner.communicate(timeout=running_daemon.WAIT)
        self.assertEqual(scanner.returncode, 0)
        return out.decode(errors="replace")

    def test_the_install_type_decides(self):
        for product, runs in (("TROVU", 1), ("TROVT", 0)):
            with self.subTest(product=product):
                out = self.run_scanner(product)
                self.assertEqual(out.count(UPDATE_START), runs, out)
                # A failed update does not end the start: its done line follows.
                self.assertEqual(out.count(UPDATE_DONE), runs, out)


def take_socket_name(test):
    """Holds the scanner's configured socket name for the test, bound with
    the whole address as the scanner binds it (the name NUL-padded)."""
    taken = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    test.addCleanup(taken.close)
    taken.bind(b"\0" + running_daemon.SOCKET.encode().ljust(107, b"\0"))
    taken.listen(1)


class UntranslatableEvents(Base):
    def test_the_scanners_own_events_fall_back_to_the_raw_text(self):
        # The scanner's warning that its socket name is taken comes after
        # its event queue started, so the queue's thread writes it.
        take_socket_name(self)
        daemon = running_daemon.RunningDaemon(BUILD_DIR)
        daemon.install()
        with open(os.path.join(install_tree.MODULES, "translator.so"), "wb") as f:
            f.write(b"not the library the loader image pins\n")
        daemon.start()
        daemon.wait_started()
        scanner = daemon.scanner_pid()
        self.assertEqual(daemon.stop(), 0)
        own = [line for line in daemon.syslog().splitlines() if "trov[%d]" % scanner in line]
        taken = [line for line in own if "Cannot localize text (%s:" % NAME_TAKEN in line]
        self.assertEqual(len(taken), 1, "\n".join(own))
        self.assertIn(running_daemon.SOCKET, taken[0])


class FallbackSocketName(Base):
    def test_the_manager_follows_the_published_name(self):
        take_socket_name(self)
        daemon = running_daemon.RunningDaemon(BUILD_DIR)
        daemon.start()
        fallback = "^%s\\.[0-9]+$" % re.escape(running_daemon.SOCKET)
        wait_for(lambda: daemon.block() and re.match(fallback, daemon.block().printable_name),
                 "the fallback name in the discovery block")
        # The holder of the configured name never answers for the scanner:
        # the manager starts its agents once the scanner answers there.
        daemon.wait_started(agent="scache")
        self.assertTrue(daemon.answers_ping())
        scache = [line for line in running_daemon.launch_lines()
                  if line.startswith("starting agent scache pid")]
        self.assertEqual(len(scache), 1)
        self.assertTrue(running_daemon.alive(int(scache[0].split()[-1])))
        self.assertEqual(daemon.stop(), 0)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
