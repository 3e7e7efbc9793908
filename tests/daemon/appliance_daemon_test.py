#!/usr/bin/python3
"""The appliance-update requests against the real daemon of the appliance
product (TROVA) in the root sandbox: 118 and 126 refused to a client of
access level 0 with the error reply (Reason EPERM), 119's list reply, 126
without the download bit answered with the error reply and no directory
left, and 127 reaching a console client.

Usage: appliance_daemon_test.py --build-dir DIR [TEST...]"""

import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scheduler_daemon_test  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
CLI_ID = 0x2000101
CONSOLE_ID = 0x2000604
NOBODY = 65534
CHECK, LIST, DOWNLOAD, REFRESH = 118, 119, 126, 127
DOWNLOAD_FAILED = 0x14100001
REFUSED = 0x1510007B  # the dispatcher's refusal, Reason EPERM


def error_event(reply):
    """The event id of an error reply's record, None for another message."""
    if reply.word(5) != 24 or len(reply.data) < 24 + 28:
        return None
    body = struct.unpack_from("<I", reply.data, 24 + 12)[0]
    return struct.unpack_from("<I", reply.data, 24 + body + 8)[0]


class ApplianceRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVA")
        cls.daemon.start()
        cls.daemon.wait_started()

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.process and cls.daemon.process.poll() is None:
            cls.daemon.stop()
        running_daemon.kill_leftovers()

    def client(self, uid=0, component=CLI_ID):
        if uid == 0:
            client = self.daemon.client()
        else:
            address = daemon_client.socket_address(self.daemon.block().socket_name)
            client = scheduler_daemon_test.Adopted(
                scheduler_daemon_test.connect_as(uid, address))
        self.addCleanup(client.close)
        client.connection_check(component=component, name="appliance_test", timeout=WAIT)
        return client

    def ask(self, client, request_type, words=None, handle=9):
        client.send(request_type, handle=handle, component=CLI_ID, words=words or {})
        while True:
            reply = client.receive(WAIT)
            if reply.handle == handle:
                return reply

    def ping_after(self, client, handle=77):
        """The next reply after what was sent is the ping's: nothing else came."""
        reply = self.ask(client, 1, handle=handle)
        self.assertEqual(reply.type, 1)

    def test_level_0_is_refused_the_check_and_the_download(self):
        nobody = self.client(NOBODY)
        for request_type, words in ((CHECK, {}), (DOWNLOAD, {6: 1})):
            with self.subTest(request_type):
                reply = self.ask(nobody, request_type, words)
                self.assertEqual((reply.type, error_event(reply)), (request_type, REFUSED), reply)
                self.ping_after(nobody)

    def test_list_and_download_without_its_bit(self):
        root = self.client()
        listing = self.ask(root, LIST, handle=11)
        self.assertEqual((listing.type, listing.word(0), listing.word(2), listing.word(3)),
                         (LIST, 44, 11, 0x2000600), listing)
        self.assertEqual([listing.word(i) for i in range(7, 11)], [0, 0, 0, 0])
        before = set(os.listdir("/tmp"))
        refused = self.ask(root, DOWNLOAD, {6: 0}, handle=12)
        self.assertEqual((refused.type, error_event(refused)), (DOWNLOAD, DOWNLOAD_FAILED))
        self.assertEqual(set(os.listdir("/tmp")) - before, set())
        # A request shorter than 28 bytes is ignored.
        root.send(DOWNLOAD, handle=13, component=CLI_ID)
        self.ping_after(root)

    def test_refresh_reaches_the_consoles(self):
        console = self.client(component=CONSOLE_ID)
        root = self.client()
        root.send(REFRESH, handle=14, component=CLI_ID)
        message = console.wait_for(REFRESH, WAIT)
        self.assertEqual([message.word(i) for i in range(6)], [24, REFRESH, 0, 0x2000600, 0, 0])
        self.ping_after(root)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
