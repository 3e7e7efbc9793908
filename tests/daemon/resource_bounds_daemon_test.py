#!/usr/bin/python3
"""What a client without privileges (uid 65534) can make the real
trov_daemon keep: unsent replies, workers, scan sessions and settings
watches each stay within their bound. After each row the scanner keeps its
pid, and root's ping, scan and session begin on new connections are
answered within the deadline.

Usage: resource_bounds_daemon_test.py --build-dir DIR [TEST...]"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sandboxed  # noqa: E402
from scanner_door_daemon_test import (  # noqa: E402
    INFECTED, SESSION_BEGINS, STATS_REQUESTS, WATCHES, WORKERS, ResourceCase)

BUILD_DIR = None


class ResourceBounds(ResourceCase):
    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    def test_a_peer_without_privileges_holds_only_its_bound_of_each_resource(self):
        rows = [
            ("%d statistics requests never read" % STATS_REQUESTS, self.unread_statistics),
            ("%d scans of the peer's own sparse file of 2^50 bytes" % (WORKERS + 2),
             self.sparse_scans),
            ("%d session begins held" % SESSION_BEGINS, self.session_begins),
            ("%d watches, half of them of 64 KiB paths" % WATCHES, self.watches),
        ]
        for what, run in rows:
            self.resource_row(what, run)

    def test_a_scan_whose_requester_left_frees_its_worker(self):
        pid = self.daemon.scanner_pid()
        # The scans never end while their requesters wait: gone, they stop
        # at their next read, and the user's share of workers is free again.
        held = self.sparse_scans()
        self.assert_root_served(pid)
        for client in held:
            client.close()
        readable = self.file("nobody-readable.txt", 0o644)
        client = self.nobody()
        for handle in range(1, WORKERS + 3):
            self.assertEqual(self.scan(client, handle, path=readable), INFECTED)
        self.assert_root_served(pid)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
