#!/usr/bin/python3
"""The packet-filter tools of the real trov_daemon on the test product with
protocol scanning (the proxy agent a fake agent), in the root sandbox's
daemon mode with the sandbox's recorders at sudo and the packet-filter
tools, where sudo's rule asks for a password: the stop's removal of the
proxy's chain tells sudo never to prompt and the prompt reads the end of
its input, so the run fails at once; the manager reports the table it could
not read and ends with status 0.

Usage: proxy_filter_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scache_filter_daemon_test as packet_filter  # noqa: E402

BUILD_DIR = None
SUDO = "/usr/bin/sudo"
ASKS_FOR_A_PASSWORD = [{"prompt": "[sudo] password for nobody: ",
                        "otherwise": {"stdout": "sudo: no password was provided\n",
                                      "status": 1}}]
NO_TABLE = "0x15100082"
# The proxy stand-in, running as the restricted user, records its start here
# and then waits for the stop's signal, so the stop always finds it running.
PROXY_RECORDS = "/tmp/proxy.records"


@unittest.skipUnless(packet_filter.ROOT, "runs inside the sandbox with tool recorders")
class PasswordAskingSudo(unittest.TestCase):
    def test_the_run_fails_at_once_and_the_manager_stops(self):
        open(packet_filter.ROOT + "/log", "w").close()
        packet_filter.control(SUDO, "runs", json.dumps(ASKS_FOR_A_PASSWORD))
        self.addCleanup(running_daemon.kill_leftovers)
        daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT", agents=["proxy"],
                                              settings={"plugins.proxy.enabled": True})
        with open(PROXY_RECORDS, "w"):
            pass
        os.chmod(PROXY_RECORDS, 0o666)
        daemon.start(FAKE_AGENT_RECORD_trov_proxy=PROXY_RECORDS, FAKE_AGENT_DELAY_trov_proxy="-1")
        daemon.wait_started(agent="proxy")
        self.assertEqual(daemon.stop(), 0)

        # The stop's read of the proxy's table is the one run: sudo refused
        # it, so nothing was deleted.
        [run] = packet_filter.logged_runs()
        self.assertEqual(run["argv"], [SUDO, "-n", "/sbin/iptables-save", "--table", "nat"])
        self.assertTrue(run["input_ended"])
        self.assertIn("Event: %s Table: nat\n" % NO_TABLE,
                      running_daemon.syslog_settled(daemon.syslog_mark))

def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=packet_filter.TOOLS)
