#!/usr/bin/python3
"""trov_syscon in a tree of the test product with guest protection and no
scan cache ("TROVV"), against the fake daemon of tests/fake_daemon, which
sends what the real daemon does not yet: the status reply with the module
rows and the guest-machine statistics. The console shows the guest
summary on a tmux pane in the root sandbox's daemon mode.

Usage: syscon_guests_fake_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "daemon"))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import sandboxed  # noqa: E402
from console_pane import Pane  # noqa: E402

BUILD_DIR = None
FAKE_DAEMON = os.path.join(SOURCE, "tests", "fake_daemon", "fake_daemon.py")
SETTINGS = {
    "plugins.syscon": {"admin_password": "", "updates_enabled": 0, "system_upd_enabled": 0},
    "daemon.settings.proxy": {"use": 0, "server": {"address": "", "port": 3128,
                                                  "credentials": {"username": "",
                                                                  "password": ""}}},
    "daemon.settings.appliance": {"ssh_enabled": 0, "ssh_password": ""},
    "plugins.sva": {"epsec_port": 48651, "epsec_iface": "eth1", "vm_threads": 4},
}


def frame(words, payload=b""):
    """Header words from word 1 on, then the payload, as hex."""
    data = struct.pack("<%dI" % (len(words) + 1), 0, *words) + payload
    return (struct.pack("<I", len(data)) + data[4:]).hex()


def status_reply(modules):
    words = [0] * 32
    words[0] = 7
    words[21] = 33 * 4
    items = b""
    for kind, version in modules:
        record = bytearray(288)
        record[256:256 + len(version)] = version.encode()
        items += struct.pack("<I", kind) + bytes(record)
    return frame(words, items)


def machines(connected, protected, stamp):
    return frame([120, 0, 0, 0, 0, connected, protected, 0], struct.pack("<Q", stamp))


class GuestSummary(unittest.TestCase):
    def setUp(self):
        install_tree.clear()
        install_tree.build_tree(BUILD_DIR, product="TROVV", modules=False)
        self.daemon = subprocess.Popen(
            ["/usr/bin/python3", FAKE_DAEMON, "--daemon-path", install_tree.DAEMON,
             "--socket", "@trov-console-test", "--product", "trov_linux",
             "--settings", json.dumps(SETTINGS)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_daemon)
        self.assertEqual(self.daemon.stdout.readline().strip(), "ready")

    def stop_daemon(self):
        self.daemon.stdin.close()
        self.daemon.wait(60)
        self.daemon.stdout.close()

    def command(self, line):
        self.daemon.stdin.write(line + "\n")
        self.daemon.stdin.flush()
        self.assertEqual(self.daemon.stdout.readline().strip(), "done " + line)

    def test_module_rows_and_guest_counts_that_take_only_newer_reports(self):
        self.command("reply 7 " + status_reply([(2, "4.0.1"), (3, "27301 (20240102)")]))
        pane = Pane()
        self.addCleanup(pane.close)
        pane.shows("27301 (20240102)")
        pane.shows("4.0.1")
        pane.shows("Number of connected machines:")
        self.assertNotIn("Total cache searches:", pane.shows("<ENTER> Enter management mode"))
        self.command("send " + machines(5, 4, 1000))
        pane.value("Number of connected machines:", "5")
        pane.value("Number of protected machines:", "4")
        self.command("send " + machines(9, 9, 1000))
        self.command("send " + machines(8, 8, 999))
        self.command("send " + machines(6, 2, 1001))
        pane.value("Number of connected machines:", "6")
        pane.value("Number of protected machines:", "2")
        pane.keys("Escape")
        self.assertEqual(pane.status(), 0)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
