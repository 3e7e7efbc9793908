#!/usr/bin/python3
"""The packet filter under the real daemon, in the root sandbox's daemon
mode (a private network namespace) with the real iptables behind the
sandbox's sudo recorder: a cache server's daemon, manager and scanner,
runs no packet-filter tool from start to stop.

Usage: scache_filter_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
TOOLS = ["/usr/bin/sudo", "/sbin/iptables", "/sbin/iptables-save", "/sbin/iptables-restore"]
ROOT = os.environ.get("TROV_SANDBOX_TOOLS", "")


def control(tool, name, text):
    with open(ROOT + tool + "/" + name, "w") as f:
        f.write(text)


def logged_runs():
    with open(ROOT + "/log") as f:
        return [json.loads(line) for line in f]


def save_filter():
    # The real program dispatches on the name it is run by.
    return subprocess.run(["iptables-save", "--table", "filter"],
                          executable=ROOT + "/sbin/iptables-save/real", capture_output=True,
                          text=True)


def links():
    with open("/proc/self/net/dev") as f:
        return [line.split(":")[0].strip() for line in f if ":" in line]


@unittest.skipUnless(ROOT, "runs inside the sandbox with tool recorders")
class NoPacketFilterTool(unittest.TestCase):
    def setUp(self):
        # Never the machine's own filter.
        self.assertEqual(links(), ["lo"])
        open(ROOT + "/log", "w").close()
        control("/usr/bin/sudo", "mode", "run-args")
        for tool in TOOLS[1:]:
            if not os.access(ROOT + tool + "/real", os.X_OK):
                self.skipTest(tool + " is not installed")
            control(tool, "mode", "pass")
        if save_filter().returncode != 0:
            self.skipTest("the kernel refuses packet filtering in this namespace")
        self.addCleanup(running_daemon.kill_leftovers)

    def start(self, product):
        daemon = running_daemon.RunningDaemon(BUILD_DIR, product=product)
        daemon.start()
        daemon.wait_started()
        return daemon

    def test_cache_server_runs_no_packet_filter_tool(self):
        daemon = self.start("TROV")
        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(logged_runs(), [])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=TOOLS)
