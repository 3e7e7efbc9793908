#!/usr/bin/python3
"""Guest-file replies (106) sent to the real trov_daemon of the test product
offering every feature, in the root sandbox's daemon mode: a client that is
not the guest-protection agent gets the refusal; the agent's replies that
no request waits for, and its replies too short to read, are dropped, each
kind written to the system log once for the whole burst.

Usage: guest_replies_daemon_test.py --build-dir DIR [TEST...]"""

import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from url_check_daemon_test import error_event  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
SVA = 0x2000116
CLI = 0x2000101
REPLY = 106
REFUSED = 0x1510007B
UNMATCHED = "Event: 0x1510007C Reason: nobody wait"
SHORT = "Event: 0x1510007B Reason: SVARESP"
BURST = 50
UNKNOWN = 128  # a type nobody serves


def reply(handle, size=40):
    """Reply 106 of size bytes (at least the 24 of the header): success,
    result 0."""
    words = [size, REPLY, handle, SVA] + [0] * (size // 4 - 4)
    return struct.pack("<%dI" % len(words), *words)


class GuestReplies(unittest.TestCase):
    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVX", user="root")
        self.daemon.start()
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()

    def client(self, kind, name):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=kind, name=name, timeout=WAIT)
        return client

    def test_only_the_agent_replies_and_its_dropped_replies_are_reported_once(self):
        stranger = self.client(CLI, "cli")
        stranger.sock.sendall(reply(7))
        self.assertEqual(error_event(stranger.wait_for(REPLY, WAIT)), REFUSED)

        mark = len(running_daemon.syslog())
        agent = self.client(SVA, "sva")
        for handle in range(100, 100 + BURST):
            agent.sock.sendall(reply(handle) + reply(handle, size=36))
        # Replies are taken as they are read, and events are written in
        # turn: once the event of an unknown request behind them is in the
        # log, so is every event of theirs.
        agent.send(UNKNOWN, handle=3, component=SVA)
        agent.wait_for(UNKNOWN, WAIT)
        wait_for(lambda: "REQ%d" % UNKNOWN in running_daemon.syslog()[mark:],
                 "the unknown request's event")
        logged = running_daemon.syslog()[mark:]
        self.assertEqual(logged.count(UNMATCHED), 1, logged)
        self.assertEqual(logged.count(SHORT), 1, logged)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
