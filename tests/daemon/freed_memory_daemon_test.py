#!/usr/bin/python3
"""What the real trov_daemon of the test product keeps of the requests it
has answered, in the root sandbox's daemon mode, with the largest settings
tree the settings check takes stored: 20 reads of the whole tree by a
client without privileges (uid 65534), each answer read before the next,
and 10 small settings writes of root each leave the scanner within
GROWTH_MAX of what it held once started.

Usage: freed_memory_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import client_as, NOBODY  # noqa: E402
from settings_archive_daemon_test import daemon_command  # noqa: E402
from settings_routes_daemon_test import (  # noqa: E402
    BULK, largest, MIB, SANITIZER, SANITIZER_WEIGHT, stored)

BUILD_DIR = None
WAIT = running_daemon.WAIT
JSONRPC = 2048
VALUES_GET, VALUES_SET = 0, 2
ONDEMAND = 0x2000100
READS = 20
WRITES = 10
# AddressSanitizer's allocator keeps no per-thread heaps, so the copies this
# test is about are not there to leave; a few requests show its bound holds
# there too without the minutes the whole count takes.
SANITIZED_READS = 5
SANITIZED_WRITES = 3
# A setting root writes: nothing waits on its value.
WRITTEN_SETTING = "daemon.settings.disklogs.lifetime"
GROWTH_MAX = 64 * MIB
# A safety net for the start with the largest tree, which parses and
# checks it: slow under AddressSanitizer on a loaded machine.
START_WAIT = 300


def rpc(client, access_class, method, params):
    """The answer to a JSON-RPC call, read whole."""
    request = {"method": method, "id": 3, "params": params}
    client.send(JSONRPC, handle=3, component=ONDEMAND, words={6: access_class},
                strings={7: json.dumps(request)})
    reply = client.wait_for(JSONRPC, WAIT)
    assert reply.word(5) == 0, reply
    answer = json.loads(reply.string(7))
    assert answer["error"] is None, answer["error"]
    return answer["result"]


def whole_tree_read(client):
    """Whether the whole tree, read by client, holds the stored bulk."""
    tree = rpc(client, VALUES_GET, "_CE.rpc_api.screen_values_get", {"paths": [""]})[""]
    group, _, member = BULK.partition(".")
    return member in tree.get(group, {})


class FreedMemory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT")
        cls.work = tempfile.mkdtemp()
        try:
            cls.daemon.start(**SANITIZER)
            cls.daemon.wait_started()
            values = largest(json.loads(stored()))
            path = os.path.join(cls.work, "dump.json")
            with open(path, "w") as f:
                json.dump(values, f)
            status, _, logged = daemon_command(cls.daemon, "--import-dumpcfg", path)
            assert status == 0, logged[-2000:]
            cls.daemon.stop()
            cls.daemon.start(**SANITIZER)
            wait_for(cls.daemon.answers_ping, "the scanner's answer", START_WAIT)
            cls.daemon.wait_started()
        except BaseException:
            running_daemon.kill_leftovers()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.process and cls.daemon.process.poll() is None:
            cls.daemon.stop()
        running_daemon.kill_leftovers()

    def growth_max(self):
        """GROWTH_MAX in this build tree: under AddressSanitizer each block
        weighs more and its allocator hands freed pages back on its own
        schedule."""
        sanitized = running_daemon.build_setting(BUILD_DIR, "TROV_SANITIZE") == "ON"
        return GROWTH_MAX * (SANITIZER_WEIGHT if sanitized else 1)

    def assert_given_back(self, pid, started, what):
        """The scanner comes back within the bound of what it held once
        started; the growth it kept is reported."""
        bound = started + self.growth_max()
        try:
            wait_for(lambda: running_daemon.memory_bytes(pid, "VmRSS") <= bound,
                     "the scanner back within %d MiB" % (self.growth_max() // MIB))
        finally:
            grown = running_daemon.memory_bytes(pid, "VmRSS") - started
            print("scanner: %d MiB once started, %+.1f MiB after %s" % (
                started // MIB, grown / MIB, what), file=sys.stderr)

    def test_what_requests_on_the_largest_tree_allocate_is_given_back(self):
        pid = self.daemon.scanner_pid()
        started = running_daemon.memory_bytes(pid, "VmRSS")
        sanitized = running_daemon.build_setting(BUILD_DIR, "TROV_SANITIZE") == "ON"
        reads, writes = (SANITIZED_READS, SANITIZED_WRITES) if sanitized else (READS, WRITES)
        rows = [
            ("%d whole-tree reads by uid %d" % (reads, NOBODY), NOBODY, reads,
             lambda client, n: self.assertTrue(whole_tree_read(client))),
            ("%d settings writes of root" % writes, 0, writes,
             lambda client, n: rpc(client, VALUES_SET, "_CE.rpc_api.screen_values_set",
                                   {"values": {WRITTEN_SETTING: 30 + n % 2}})),
        ]
        for what, uid, count, request in rows:
            with self.subTest(what):
                client = client_as(self.daemon, uid)
                self.addCleanup(client.close)
                client.connection_check(component=ONDEMAND, name="freed", timeout=WAIT)
                for n in range(count):
                    request(client, n)
                self.assert_given_back(pid, started, what)
        self.assertEqual(self.daemon.scanner_pid(), pid)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
