#!/usr/bin/python3
"""The JSON-RPC, verbosity and antivirus commands of trov_daemon against
the real daemon in the root sandbox's daemon mode, and the JSON-RPC and
verbosity commands answered by the engine inside the command's own process
once the daemon is stopped.

Usage: commands_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
NOBODY = 65534
SOCK = "daemon.settings.general.sock_path"
ENABLED = "daemon.settings.global_scanner.enabled"


def request(method, member, value):
    return json.dumps({"method": method, "id": 3,
                       "params": {member: value, "major": 65538, "minor": 327680,
                                  "product": "trov_linux"}})


def get(*paths):
    return request("_CE.rpc_api.screen_values_get", "paths", list(paths))


def default_get(*paths):
    return request("_CE.rpc_api.screen_default_get", "paths", list(paths))


def set_values(values):
    return request("_CE.rpc_api.screen_values_set", "values", values)


def to_default(*paths):
    return request("_CE.rpc_api.screen_values_set_todefault", "paths", list(paths))


def as_nobody():
    os.setgid(NOBODY)
    os.setuid(NOBODY)


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        cls.daemon.start()
        cls.daemon.wait_started()

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.process and cls.daemon.process.poll() is None:
            cls.daemon.stop()
        running_daemon.kill_leftovers()

    def command(self, *args, user=None):
        """(status, standard output, what was logged) of trov_daemon args."""
        done = subprocess.run([self.daemon.tree.daemon] + list(args), capture_output=True,
                              timeout=WAIT, preexec_fn=user)
        logged = done.stderr.decode(errors="replace") + self.daemon.syslog()
        return done.returncode, done.stdout.decode(errors="replace"), logged

    def result(self, text):
        status, out, logged = self.command("--json-rpc", text)
        self.assertEqual(status, 0, logged)
        return json.loads(out)["result"]

    def check_every_class(self):
        """Each request class through whatever answers: reads print, writes
        report their failed entries in the status."""
        self.assertEqual(self.command("--json-rpc", set_values({"plugins.webctl.verbose": 3}))[:2],
                         (0, ""))
        self.assertEqual(self.result(get("plugins.webctl.verbose")),
                         {"plugins.webctl.verbose": 3})
        self.assertIn(SOCK, self.result(default_get(SOCK)))
        # A path under a plain value cannot be written.
        self.assertEqual(self.command("--json-rpc", set_values({SOCK + ".inner": 1}))[0], 1)
        # Set-to-default and other methods end with status 1, whatever they did.
        self.assertEqual(self.command("--json-rpc", to_default("plugins.webctl.verbose"))[0], 1)
        self.assertEqual(self.command("--json-rpc", request("_CE.other", "paths", []))[0], 1)
        self.assertEqual(self.command("--webctl-verbose=0x11")[:2], (0, ""))
        self.assertEqual(self.command("--webctl-verbose")[:2], (0, "17\n"))

    def test_1_requests_through_the_daemon(self):
        self.assertEqual(self.result(get(SOCK)), {SOCK: running_daemon.SOCKET})
        self.check_every_class()
        # Writes are root's: anybody else exits 69 with the event.
        for text in (set_values({"plugins.webctl.verbose": 9}), to_default(SOCK)):
            status, _, logged = self.command("--json-rpc", text, user=as_nobody)
            self.assertEqual(status, 69)
            self.assertRegex(logged, re.compile("0x1510004C", re.I))
        self.assertEqual(self.command("--webctl-verbose")[1], "17\n")

    def test_2_antivirus_writes_its_boolean(self):
        for word, value in (("disable", False), ("enable", True)):
            self.assertEqual(self.command("--antivirus", word)[:2], (0, ""))
            self.assertIn(self.result(get(ENABLED))[ENABLED], (value, int(value)))

    def test_3_without_the_daemon_the_local_engine_answers(self):
        self.daemon.stop()
        self.check_every_class()
        self.assertEqual(self.result(get(SOCK)), {SOCK: running_daemon.SOCKET})


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
