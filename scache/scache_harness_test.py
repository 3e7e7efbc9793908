#!/usr/bin/env python3
"""Sends real datagrams to the scan-cache harness over 127.0.0.1 and checks
the reply bytes exactly. Usage: scache_harness_test.py HARNESS"""

import hashlib
import hmac
import signal
import socket
import struct
import subprocess
import sys
import unittest

HARNESS = None
KEY_TEXT = "s\u20accret-\u043a\u043b\u044e\u0447"  # non-ASCII on purpose
KEY = KEY_TEXT.encode("utf-16-le")


def sign(body, key=KEY):
    return body + hmac.new(key, body, hashlib.sha1).digest()


def search(key):
    return sign(bytes([0, 0]) + key)


def insert(key, eb, flags, extra):
    return sign(bytes([0, 1]) + key + struct.pack(">IB", eb, flags) + extra)


def digest(n):
    return hashlib.sha1(str(n).encode()).digest()


class DatagramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen(
            [HARNESS, "0", KEY_TEXT, "4", "3"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        port = int(cls.proc.stdout.readline())
        cls.server = ("127.0.0.1", port)
        cls.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.sock.bind(("127.0.0.1", 0))
        cls.sock.settimeout(10)  # a safety net, not a measurement

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.proc.send_signal(signal.SIGTERM)
        _, cls.log = cls.proc.communicate(timeout=30)

    def exchange(self, datagram):
        self.sock.sendto(datagram, self.server)
        reply, sender = self.sock.recvfrom(256)
        self.assertEqual(sender, self.server)
        return reply

    def test_1_insert_then_search(self):
        self.sock.sendto(insert(digest(1), 0x01020304, 0x1F, b"\x34\x12"), self.server)
        self.assertEqual(self.exchange(search(digest(1))),
                         sign(digest(1) + b"\x01\x02\x03\x04\x1f\x34\x12"))

    def test_2_replies(self):
        cases = [
            ("missing key", search(digest(2)), digest(2) + bytes(7)),
            ("22 bytes: the all-zero key", sign(b"\x00\x00"), bytes(27)),
            ("150 bytes handled as 104",
             sign(b"\x00\x00" + digest(1) + bytes(62)) + b"\xee" * 46,
             digest(1) + b"\x01\x02\x03\x04\x1f\x34\x12"),
        ]
        for name, request, body in cases:
            with self.subTest(name):
                reply = self.exchange(request)
                self.assertEqual(len(reply), 47)
                self.assertEqual(reply, sign(body))

    def test_3_rejections_get_no_reply(self):
        cases = [
            ("21 bytes", bytes(21)),
            ("version 1", b"\x01" + search(digest(1))[1:]),
            ("signed with the UTF-8 key", sign(b"\x00\x00" + digest(1), KEY_TEXT.encode())),
            ("unknown type", sign(b"\x00\x02" + digest(1))),
        ]
        for name, request in cases:
            with self.subTest(name):
                self.sock.sendto(request, self.server)
                # The first datagram back answers the probe, not the rejected one.
                self.assertEqual(self.exchange(search(digest(99))), sign(digest(99) + bytes(7)))

    def test_4_eviction_in_a_full_store(self):
        for n in range(10, 14):
            self.sock.sendto(insert(digest(n), 5, 0, b"\x00\x00"), self.server)
        self.exchange(search(digest(11)))
        self.assertEqual(self.exchange(search(digest(10))), sign(digest(10) + bytes(7)))
        self.assertEqual(self.exchange(search(digest(11))),
                         sign(digest(11) + b"\x00\x00\x00\x05\x00\x00\x00"))


def main():
    global HARNESS
    HARNESS = sys.argv.pop(1)
    program = unittest.main(exit=False, verbosity=2)
    log = getattr(DatagramTest, "log", "")
    counters = "ServerStats: hmac_error=1 message_error=3"
    if counters not in log:
        print("missing %r in the harness log:\n%s" % (counters, log))
        sys.exit(1)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
