#!/usr/bin/python3
"""Whether the manager of the real trov_daemon starts the proxy agent
program (a fake agent installed as trov_proxy) in the root sandbox's daemon
mode: on the test product with protocol scanning it follows
"plugins.proxy.enabled" of the imported settings; on TROV, which offers no
protocol scanning, the agent never runs.

Usage: proxy_agent_daemon_test.py --build-dir DIR [TEST...]"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None


def started_agents(lines):
    return [line.split()[2] for line in lines if line.startswith("starting agent ")]


class ProxyAgentStart(unittest.TestCase):
    def run_daemon(self, product, enabled, wait_for_agent):
        daemon = running_daemon.RunningDaemon(
            BUILD_DIR, product=product, agents=["proxy"],
            settings={"plugins.proxy.enabled": enabled})
        try:
            daemon.start()
            # The manager starts its agents in table order, the proxy agent
            # before the scan-cache agent.
            lines = daemon.wait_started(agent=wait_for_agent)
            if wait_for_agent != "scache":
                lines = daemon.wait_started(agent="scache")
            self.assertEqual(daemon.stop(), 0)
        finally:
            running_daemon.kill_leftovers()
        return started_agents(lines)

    def test_the_switch_on_starts_the_agent(self):
        self.assertIn("proxy", self.run_daemon("TROVT", True, "proxy"))

    def test_the_switch_off_leaves_it_down(self):
        self.assertNotIn("proxy", self.run_daemon("TROVT", False, "scache"))

    def test_an_installation_without_protocol_scanning_never_starts_it(self):
        self.assertNotIn("proxy", self.run_daemon("TROV", True, "scache"))


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
