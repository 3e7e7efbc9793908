#!/usr/bin/python3
"""The packet filter under the real daemon, in the root sandbox's daemon
mode (a private network namespace) with the real iptables behind the
sandbox's sudo recorder: a cache server's daemon, manager and scanner,
runs no packet-filter tool from start to stop; the appliance's scanner
opens the cache's port in chain "trov", follows a privileged change of the
port in one batch and removes the chain when it stops.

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
import scache_daemon_test  # noqa: E402
from sandboxed import wait_for  # noqa: E402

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


def filter_lines():
    """The filter table's chains and rules, without counters and comments."""
    saved = save_filter()
    return [line for line in saved.stdout.splitlines()
            if line.startswith(("-A", ":")) and not line.startswith(":INPUT")
            and not line.startswith((":FORWARD", ":OUTPUT"))]


def trov_lines():
    return [line for line in filter_lines() if "trov" in line]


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

    def start(self, product, user="nobody"):
        daemon = running_daemon.RunningDaemon(BUILD_DIR, product=product, user=user)
        daemon.start()
        daemon.wait_started()
        return daemon

    def test_cache_server_runs_no_packet_filter_tool(self):
        daemon = self.start("TROV")
        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(logged_runs(), [])

    def test_appliance_opens_the_cache_port_and_follows_it(self):
        port = running_daemon.SCACHE_SETTINGS["port"]
        # A jump left by an earlier run is kept, not doubled.
        for command in (["iptables", "--table", "filter", "--new-chain", "trov"],
                        ["iptables", "--table", "filter", "--append", "INPUT", "--jump", "trov"]):
            subprocess.run(command, executable=ROOT + "/sbin/iptables/real", check=True)
        # The recorder's sudo only runs its arguments: the scanner keeps root.
        daemon = self.start("TROVA", user="root")
        rule = "-A trov -p udp -m udp --dport %d -j ACCEPT"
        wait_for(lambda: rule % port in trov_lines(), "the cache port's rule")
        self.assertEqual(trov_lines(), [":trov - [0:0]", "-A INPUT -j trov", rule % port])

        open(ROOT + "/log", "w").close()
        with daemon.client() as root:
            root.connection_check(component=scache_daemon_test.SYSCON_ID, name="syscon",
                                  timeout=running_daemon.WAIT)
            reply, _ = scache_daemon_test.values_set(root, {"plugins.scache.port": port + 1})
            self.assertEqual(reply.word(5), 0)
        wait_for(lambda: rule % (port + 1) in trov_lines(), "the new port's rule")
        self.assertEqual(trov_lines(), [":trov - [0:0]", "-A INPUT -j trov", rule % (port + 1)])
        restores = [run for run in logged_runs() if run["tool"] == "/sbin/iptables-restore"]
        self.assertEqual(len(restores), 1, "the rule is replaced in one batch")

        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(trov_lines(), [])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=TOOLS)
