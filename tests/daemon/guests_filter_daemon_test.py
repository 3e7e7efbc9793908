#!/usr/bin/python3
"""The guest-protection agent's port in the packet filter of the real
daemon on the test product offering every feature (an appliance with guest
protection and a scan-cache server), in the root sandbox's daemon mode (a
private network namespace) with the real iptables behind the sandbox's sudo
recorder: chain "trov" holds the guest agent's TCP rule beside the cache's
UDP rule, a change of either port replaces only its own rule, and the chain
goes when the scanner stops.

Usage: guests_filter_daemon_test.py --build-dir DIR [TEST...]"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scache_daemon_test  # noqa: E402
import scache_filter_daemon_test as packet_filter  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
EPSEC_PORT = 48651
TCP_RULE = "-A trov -p tcp -m tcp --dport %d -j ACCEPT"
UDP_RULE = "-A trov -p udp -m udp --dport %d -j ACCEPT"


@unittest.skipUnless(packet_filter.ROOT, "runs inside the sandbox with tool recorders")
class GuestPort(unittest.TestCase):
    def setUp(self):
        # Never the machine's own filter.
        self.assertEqual(packet_filter.links(), ["lo"])
        open(packet_filter.ROOT + "/log", "w").close()
        packet_filter.control("/usr/bin/sudo", "mode", "run-args")
        for tool in packet_filter.TOOLS[1:]:
            if not os.access(packet_filter.ROOT + tool + "/real", os.X_OK):
                self.skipTest(tool + " is not installed")
            packet_filter.control(tool, "mode", "pass")
        if packet_filter.save_filter().returncode != 0:
            self.skipTest("the kernel refuses packet filtering in this namespace")
        self.addCleanup(running_daemon.kill_leftovers)

    def rules(self):
        return sorted(line for line in packet_filter.trov_lines() if line.startswith("-A trov"))

    def test_both_rules_stay_and_each_follows_its_port(self):
        cache = running_daemon.SCACHE_SETTINGS["port"]
        daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVX", user="root")
        daemon.start()
        daemon.wait_started()
        both = sorted([TCP_RULE % EPSEC_PORT, UDP_RULE % cache])
        wait_for(lambda: self.rules() == both, "the guest agent's and the cache's rules")
        self.assertIn("-A INPUT -j trov", packet_filter.trov_lines())

        with daemon.client() as root:
            root.connection_check(component=scache_daemon_test.SYSCON_ID, name="syscon",
                                  timeout=running_daemon.WAIT)
            reply, _ = scache_daemon_test.values_set(root, {"plugins.sva.epsec_port": 8081})
            self.assertEqual(reply.word(5), 0)
            wait_for(lambda: TCP_RULE % 8081 in self.rules(), "the guest agent's new port")
            self.assertEqual(self.rules(), sorted([TCP_RULE % 8081, UDP_RULE % cache]))
            reply, _ = scache_daemon_test.values_set(root, {"plugins.scache.port": cache + 1})
            self.assertEqual(reply.word(5), 0)
            wait_for(lambda: UDP_RULE % (cache + 1) in self.rules(), "the cache's new port")
            self.assertEqual(self.rules(), sorted([TCP_RULE % 8081, UDP_RULE % (cache + 1)]))

        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(packet_filter.trov_lines(), [])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=packet_filter.TOOLS)
