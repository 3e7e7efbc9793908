#!/usr/bin/python3
"""What a client without privileges (uid 65534) can make the real
trov_daemon keep: unsent replies, workers, scan sessions, settings
watches, and the bytes of its waiting requests and unfinished frames each
stay within their bound. After each row the scanner keeps its pid, and
root's ping, scan, session begin and settings write on new connections are
answered within the deadline; root's own pipelined replies all arrive.

Usage: resource_bounds_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from scanner_door_daemon_test import (  # noqa: E402
    ANSWERED_WITHIN, INFECTED, MIB, ONDEMAND, PROFILE, SCAN, SESSION_BEGINS, STATS,
    STATS_REQUESTS, WATCH, WATCHES, WORKERS, ResourceCase, send_unread, verdict)
from peer_paths_daemon_test import ensure_account  # noqa: E402

BUILD_DIR = None
JSONRPC, VALUES_SET = 2048, 2
# A setting root writes after each row: nothing waits on its value.
WRITTEN_SETTING = "daemon.settings.disklogs.lifetime"
# A second user without privileges.
OTHER_USER = "trovother"
# Root's pipelined requests: statistics, whose replies together come to this.
GUARD_REPLY_BYTES = 64 * MIB
# Every connection a user may hold, each asking for more whole-tree watches
# than a console keeps.
WATCH_CONNECTIONS = 16
WATCHES_PER_CONNECTION = 64
ROOT_WRITES = 10
WATCHED = "daemon.settings.disklogs"
MEMBER = "max_last"
CHANGE = 2049


def settings_write(client, values):
    """Root's settings write, answered within the deadline: its reply."""
    request = {"method": "_CE.rpc_api.screen_values_set", "id": 7,
               "params": {"values": values}}
    client.send(JSONRPC, handle=7, component=ONDEMAND, words={6: VALUES_SET},
                strings={7: json.dumps(request)})
    return client.wait_for(JSONRPC, ANSWERED_WITHIN)


def pushed(watcher, value):
    """Whether a change message of WATCHED bringing MEMBER's value comes
    within the deadline."""
    deadline = time.monotonic() + ANSWERED_WITHIN
    while time.monotonic() < deadline:
        text = watcher.wait_for(CHANGE, deadline - time.monotonic()).string(7)
        if json.loads(text)["result"][WATCHED][MEMBER] == value:
            return True
    return False


class ResourceBounds(ResourceCase):
    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    def assert_root_served(self, pid):
        """As for every resource row, and root's settings write on a new
        connection is answered within the deadline."""
        super().assert_root_served(pid)
        with self.daemon.client() as root:
            root.connection_check(component=ONDEMAND, name="sci", timeout=ANSWERED_WITHIN)
            self.days = 31 if getattr(self, "days", 30) == 30 else 30
            reply = settings_write(root, {WRITTEN_SETTING: self.days})
            self.assertEqual(reply.word(5), 0, "root's settings write answered without error")
            self.assertIsNone(json.loads(reply.string(7))["error"])

    def test_what_a_peer_without_privileges_sends_is_weighed_in_bytes(self):
        rows = [
            ("24 requests of 16 MiB with the workers held", self.big_requests),
            ("16 half-sent 16 MiB frames", self.half_sent_frames),
            ("requests in the longest frames it may send, waiting beyond its budget",
             self.largest_frames_waiting),
        ]
        for what, run in rows:
            self.resource_row(what, run)

    def test_one_users_endless_scans_leave_another_user_a_worker(self):
        pid = self.daemon.scanner_pid()
        # The user's share of the workers, and more scans waiting for it.
        held = self.sparse_scans(count=WORKERS + 2)
        other = self.client(uid=ensure_account(OTHER_USER))
        readable = self.file("other-readable.txt", 0o644)
        other.send(SCAN, handle=5, component=ONDEMAND, name=PROFILE, words={6: 0, 22: 0},
                   strings={7: readable})
        self.assertEqual(verdict(other.wait_for(SCAN, ANSWERED_WITHIN)), INFECTED)
        self.assert_root_served(pid)
        for client in held:
            client.close()

    def test_roots_pipelined_replies_all_arrive(self):
        """A guard: root is outside the budgets. Its requests, sent without
        waiting, are answered in full while it reads them as they come,
        and its connection stays open."""
        pid = self.daemon.scanner_pid()
        with self.daemon.client() as root:
            root.connection_check(component=ONDEMAND, name="sci", timeout=WAIT)
            root.send(STATS, handle=1, component=ONDEMAND, words={7: 0})
            size = len(root.wait_for(STATS, WAIT).data)
            count = -(-GUARD_REPLY_BYTES // size)
            frame = daemon_client.frame(STATS, component=ONDEMAND, words={7: 0})
            sender = threading.Thread(target=root.sock.sendall, args=(frame * count,))
            sender.start()
            received = 0
            for _ in range(count):
                received += len(root.wait_for(STATS, WAIT).data)
            sender.join()
            self.assertGreaterEqual(received, GUARD_REPLY_BYTES)
            self.assertEqual(root.connection_check(handle=9, component=ONDEMAND, name="sci",
                                                   timeout=WAIT).handle, 9)
        self.assertEqual(self.daemon.scanner_pid(), pid)

    def test_a_peer_without_privileges_holds_only_its_bound_of_each_resource(self):
        rows = [
            ("%d statistics requests never read" % STATS_REQUESTS, self.unread_statistics),
            ("%d scans of the peer's own sparse file of 2^50 bytes" % (WORKERS + 2),
             self.sparse_scans),
            ("%d session begins held" % SESSION_BEGINS, self.session_begins),
            ("%d watches, half of them of 64 KiB paths" % WATCHES, self.watches),
            ("%d whole-tree watches never read over %d connections, and %d root writes" % (
                WATCH_CONNECTIONS * WATCHES_PER_CONNECTION, WATCH_CONNECTIONS, ROOT_WRITES),
             self.unread_watches),
        ]
        for what, run in rows:
            self.resource_row(what, run)

    def within_share(self):
        """A connection of the peer the scanner took: the last row's
        connections, closed just before, may still count for a moment."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                return self.nobody()
            except (EOFError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def unread_watches(self):
        """The peer's watches of the whole tree on every connection it may
        hold, their answers and changes never read; then root writes the
        settings, each write answered within the deadline."""
        frames = [daemon_client.frame(WATCH, handle=handle, component=ONDEMAND, strings={7: ""})
                  for handle in range(1, WATCHES_PER_CONNECTION + 1)]
        held = [self.within_share() for _ in range(WATCH_CONNECTIONS)]
        for client in held:
            send_unread(client, frames, 3)
        # A console of root that reads is told of each write meanwhile.
        with self.daemon.client() as root, self.daemon.client() as console:
            for client in (root, console):
                client.connection_check(component=ONDEMAND, name="sci", timeout=ANSWERED_WITHIN)
            console.send(WATCH, handle=5, component=ONDEMAND, strings={7: WATCHED})
            self.assertEqual(console.wait_for(WATCH, ANSWERED_WITHIN).word(5), 0)
            for write in range(1, ROOT_WRITES + 1):
                value = 1000 + write
                self.assertEqual(settings_write(root, {WATCHED + "." + MEMBER: value}).word(5), 0)
                self.assertTrue(pushed(console, value))
        return held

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
