#!/usr/bin/python3
"""The mount table against the real daemon in the root sandbox's daemon
mode: a privileged client's report (45) read back by GET (46) and pushed to
a desktop client, a report without privileges refused, and the empty table
before any report.

Usage: mount_daemon_test.py --build-dir DIR [TEST...]"""

import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from scache_daemon_test import client_as, NOBODY, CLI_ID  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
GUI_ID = 0x200010F
SET, GET = 45, 46
HEADER = 36
ENTRY = 52
PERMISSION_DENIED = 0x1410000D

# (texts 1 to 6, location, flags, media class, reserved, major, minor)
MOUNTS = [
    (("tmpfs", "/media/usb", "/dev/sdb1", "USB stick", "", None), 1, 0x10, 2, 7, 8, 17),
    (("ext4", "/", "/dev/sda1", "root", "uuid-1", "disk"), 0, 0x1, 0, 0, 8, 1),
    (("iso9660", "/media/cd", None, "CD", "", ""), 2, 0x20, 2, 0, 11, 0),
]


def set_message(mounts, count, handle):
    """A message 45: the texts of each mount, then its entry linked to the
    one before; word 8 heads the chain."""
    header = [0] * (HEADER // 4)
    header[1], header[2], header[6] = SET, handle, count
    payload = b""
    for texts, location, flags, media_class, reserved, major, minor in mounts:
        offsets = []
        for text in texts:
            if text is None:
                offsets.append(0)
            else:
                offsets.append(HEADER + len(payload))
                payload += text.encode() + b"\0"
        entry = offsets + [location, flags, media_class, reserved, major, minor, header[8]]
        header[7] += 1
        header[8] = HEADER + len(payload)
        payload += struct.pack("<13I", *entry)
    header[0] = HEADER + len(payload)
    return struct.pack("<9I", *header) + payload


def records(message):
    """The entries of a message 46 from word 8 on, as (texts, numbers...)."""
    found = []
    at = message.word(8)
    while at:
        words = struct.unpack_from("<13I", message.data, at)
        texts = tuple(None if offset == 0 else
                      message.data[offset:message.data.index(b"\0", offset)].decode()
                      for offset in words[:6])
        found.append((texts,) + words[6:12])
        at = words[12]
    return found


def list_order(mounts):
    """Descending (device, text 2, text 3), as a reader from word 8 sees them."""
    def key(m):
        return ((m[5] << 8) | m[6], m[0][1] or "", m[0][2] or "")
    return sorted(mounts, key=key, reverse=True)


def error_event(reply):
    """The event id of an error reply's record, None for another message."""
    if reply.word(5) != 24 or len(reply.data) < 24 + 28:
        return None
    body = struct.unpack_from("<I", reply.data, 24 + 12)[0]
    return struct.unpack_from("<I", reply.data, 24 + body + 8)[0]


class MountTable(unittest.TestCase):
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

    def client(self, uid=0, kind=CLI_ID):
        client = client_as(self.daemon, uid)
        self.addCleanup(client.close)
        client.connection_check(component=kind, name="mount_test", timeout=WAIT)
        return client

    def get(self, client, handle=4):
        client.send(GET, handle=handle, component=CLI_ID)
        reply = client.wait_for(GET, WAIT)
        self.assertEqual(reply.handle, handle)
        return reply

    def report(self, client, mounts, count, handle=3):
        client.sock.sendall(set_message(mounts, count, handle))
        return client.wait_for(SET, WAIT)

    def test_a_get_before_any_report_is_empty(self):
        reply = self.get(self.client(NOBODY))
        self.assertEqual(len(reply.data), HEADER)
        self.assertEqual([reply.word(n) for n in (0, 1, 6, 7, 8)], [HEADER, GET, 0, 0, 0])

    def test_b_a_report_is_read_back_and_pushed_to_desktop_clients(self):
        gui = self.client(kind=GUI_ID)
        root = self.client()
        done = self.report(root, MOUNTS, count=9, handle=31)
        self.assertEqual((done.handle, len(done.data), error_event(done)), (31, 24, None))

        expected = [(m[0],) + m[1:] for m in list_order(MOUNTS)]
        pushed = gui.wait_for(GET, WAIT)
        for reply in (pushed, self.get(self.client(NOBODY), handle=8)):
            self.assertEqual(reply.word(6), 9, "the client's own count")
            self.assertEqual(reply.word(7), len(MOUNTS))
            self.assertEqual(reply.word(0), len(reply.data))
            self.assertEqual(records(reply), expected)
        self.assertEqual(pushed.handle, 0)

    def test_c_a_report_without_privileges_is_refused_and_changes_nothing(self):
        root = self.client()
        self.report(root, MOUNTS[:1], count=1)
        before = self.get(root)
        refused = self.report(self.client(NOBODY), MOUNTS, count=3, handle=12)
        self.assertEqual((refused.handle, error_event(refused)), (12, PERMISSION_DENIED))
        self.assertEqual(records(self.get(root)), records(before))
        self.assertEqual(self.get(root).word(6), 1)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
