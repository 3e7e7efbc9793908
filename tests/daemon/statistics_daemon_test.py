#!/usr/bin/python3
"""Scan statistics of the real trov_daemon of the build tree in the root
sandbox's daemon mode: scans through scan_client with our scanner module
are counted, STATS and STATS_ALL answer in their layouts, clearing is
refused to a client without privileges, and (on the test product, whose
install type keeps statistics files) the counts survive a stop and start.

Usage: statistics_daemon_test.py --build-dir DIR [TEST...]"""

import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from scache_daemon_test import Adopted, connect_as, NOBODY, CLI_ID  # noqa: E402
from scan_request_daemon_test import TEST_STRING, write_file  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
ONDEMAND = 0x2000100
STATS = 15
STATS_ALL = 16
CLEAR = 0x10000
HEADER = 36
BLOCK = 20760
SECTION = 4152
COUNTERS = 13
COUNTER_NAMES = ("scanned", "error", "infected", "cleaned", "spam", "accepted", "deferred",
                 "discarded", "rejected", "as_ham", "as_likely_ham", "as_likely_spam", "as_spam")
STATUS_BYTES = 72
# Scanner index of each section of the block; the fifth is the total.
SECTION_SCANNERS = (0, 1, 2, 4)


def scan(sender, path):
    client = os.path.join(BUILD_DIR, "tests", "daemon", "scan_client")
    subprocess.run([client, install_tree.DAEMON, hex(sender), "@Smart scan", "0", path],
                   capture_output=True, timeout=WAIT, check=True)


def stats(client, scanner, flags=0, handle=5):
    """(counters, last name) of STATS; the reply's header is checked."""
    client.send(STATS, handle=handle, words={6: scanner, 7: flags})
    reply = client.wait_for(STATS, WAIT)
    assert reply.word(5) == 0, "an error reply"
    name = reply.string(8)
    expected = HEADER + COUNTERS * 8 + (len(name.encode()) + 1 if name else 0)
    assert reply.words[:8] == [expected, STATS, handle, 0, 0, 0, scanner, HEADER], reply.words[:9]
    assert len(reply.data) == expected
    counters = list(struct.unpack_from("<13Q", reply.data, HEADER))
    return counters, name


def stats_all(client, selection, clear=0, handle=6):
    """The five sections of STATS_ALL as (scanned, infected, clean, cleaned,
    name, time) tuples."""
    client.send(STATS_ALL, handle=handle, words={6: selection, 7: clear})
    reply = client.wait_for(STATS_ALL, WAIT)
    assert reply.words[:9] == [HEADER + BLOCK, STATS_ALL, handle, 0, 0, 0, selection, HEADER,
                               BLOCK], reply.words[:9]
    sections = []
    for i in range(5):
        at = HEADER + i * SECTION
        scanned, infected, clean, cleaned, reserved = struct.unpack_from("<5Q", reply.data, at)
        name = reply.data[at + 40:at + 40 + 4096].split(b"\0", 1)[0].decode()
        when = struct.unpack_from("<q", reply.data, at + 4136)[0]
        sections.append((scanned, infected, clean, cleaned, name, when))
    return sections


class Statistics(unittest.TestCase):
    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.daemon.start()
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()
        self.root = self.daemon.client()
        self.addCleanup(self.root.close)
        self.root.connection_check(component=CLI_ID, name="cli", timeout=WAIT)

    def test_scans_are_counted_and_served_in_both_layouts(self):
        clean = write_file("clean.txt", b"nothing to see here\n" * 100)
        infected = write_file("standard.txt", TEST_STRING)
        before, _ = stats(self.root, 0)
        scan(ONDEMAND, clean)
        scan(ONDEMAND, infected)
        scan(ONDEMAND, clean)
        after, name = stats(self.root, 0)
        self.assertEqual(after[0] - before[0], 3, after)  # scanned
        self.assertEqual(after[2] - before[2], 1, after)  # infected
        self.assertEqual(name, clean)

        for selection, filled, total in ((0, (0, 1, 2, 3), True), (1, (0,), False),
                                         (2, (1,), False), (3, (2,), False), (4, (3,), False),
                                         (5, (0, 1, 2, 3), True)):
            with self.subTest(selection=selection):
                sections = stats_all(self.root, selection)
                for index in range(4):
                    if index not in filled:
                        self.assertEqual(sections[index], (0, 0, 0, 0, "", 0))
                        continue
                    counters, last = stats(self.root, SECTION_SCANNERS[index])
                    scanned, found, clean_count, cleaned, text, when = sections[index]
                    self.assertEqual((scanned, found, cleaned, text),
                                     (counters[0], counters[2], counters[3], last or ""))
                    self.assertEqual(clean_count, counters[0] - counters[2] - counters[3])
                    self.assertGreater(when, 0)
                sums = tuple(sum(s[k] for s in sections[:4]) for k in range(4))
                self.assertEqual(sections[4][:4], sums if total else (0, 0, 0, 0))
                self.assertEqual(sections[4][4], "")

    def test_clearing_needs_privileges(self):
        scan(ONDEMAND, write_file("counted.txt", b"plain text\n"))
        counted, _ = stats(self.root, 0)
        self.assertGreater(counted[0], 0)
        address = daemon_client.socket_address(self.daemon.block().socket_name)
        nobody = Adopted(connect_as(NOBODY, address))
        self.addCleanup(nobody.close)
        nobody.connection_check(component=CLI_ID, name="cli", timeout=WAIT)
        for request, words in ((STATS, {6: 0, 7: CLEAR}), (STATS_ALL, {6: 5, 7: 1})):
            nobody.send(request, handle=9, words=words)
            reply = nobody.wait_for(request, WAIT)
            self.assertEqual(reply.words[:6], [len(reply.data), request, 9, 0, 0, 24])
        # Reading is open to it, and the counts stay.
        self.assertEqual(stats(nobody, 0)[0], counted)

        cleared, _ = stats(self.root, 0, flags=CLEAR)
        self.assertEqual(cleared, [0] * COUNTERS)
        self.assertEqual(stats(self.root, 0)[0], [0] * COUNTERS)
        stats_all(self.root, 5, clear=1)
        for scanner in range(5):
            self.assertEqual(stats(self.root, scanner)[0], [0] * COUNTERS)


class StatisticsAcrossRestart(unittest.TestCase):
    """Needs the test product: only an install type with the scanner keeps
    the counts in the log directory."""

    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT")

    def start(self):
        self.daemon.start()
        self.addCleanup(self.stop)
        self.daemon.wait_started()
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=CLI_ID, name="cli", timeout=WAIT)
        return client

    def stop(self):
        if self.daemon.process and self.daemon.process.poll() is None:
            self.daemon.stop()

    def test_counts_survive_a_stop_and_start(self):
        root = self.start()
        scan(ONDEMAND, write_file("clean.txt", b"nothing to see here\n"))
        scan(ONDEMAND, write_file("standard.txt", TEST_STRING))
        counted, _ = stats(root, 0)
        self.assertEqual((counted[0], counted[2]), (2, 1), counted)
        root.close()
        self.stop()

        # The stop saved them: the text file by name and value, the status
        # file in its fixed size.
        with open(os.path.join(install_tree.LOGS, "stats.ondemand")) as f:
            self.assertEqual(f.read(), "".join("%s: %d\n" % (name, value)
                                               for name, value in zip(COUNTER_NAMES, counted)))
        self.assertEqual(os.path.getsize(os.path.join(install_tree.LOGS,
                                                      "stats.ondemand.status")), STATUS_BYTES)

        root = self.start()
        self.assertEqual(stats(root, 0)[0], counted)
        scan(ONDEMAND, write_file("again.txt", b"plain text\n"))
        self.assertEqual(stats(root, 0)[0][0], counted[0] + 1, "new scans add to the saved ones")
        self.assertEqual(stats_all(root, 1)[0][:4],
                         (counted[0] + 1, counted[2], counted[0] + 1 - counted[2] - counted[3],
                          counted[3]))


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
