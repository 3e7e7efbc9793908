#!/usr/bin/python3
"""Scan sessions of the real trov_daemon of the build tree (manager and
scanner with our configuration engine and scanner module loaded through the
real loader) in the root sandbox's daemon mode, driven by clients on the
scanner's Unix socket: begin (12), scans naming the session (4), pause,
resume and stop (14), end (13) and the end of a disconnected client's
sessions.

Usage: scan_sessions_daemon_test.py --build-dir DIR [TEST...]"""

import os
import socket
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import Adopted, connect_as, NOBODY  # noqa: E402
from scan_request_daemon_test import name_of  # noqa: E402

BUILD_DIR = None
SCI = 0x2000100
QUAR = 0x200050F  # a known client kind without a scanner id
PROFILE = "@Smart scan"
FILES = "/run/scan-session-files"
BEGIN, END, INTERRUPT, SCAN = 12, 13, 14, 4
PROGRESS = 75
STOP, PAUSE, RESUME = 0, 1, 2
CLEAN, INFECTED, NOT_SCANNED = 200, 300, 100
UNREADABLE = 400  # the engine could not read the object
BAD_REQUEST = 0x1510007B
AV_STATUS = 7  # the scan reply's word
# Blocks of 256 KiB the scanner reports one by one: enough that a pause or
# stop sent at the first one lands long before the last.
BIG_FILE_BYTES = 1 << 30

MASK = 0x5A
MASKED_TEST_STRING = bytes([
    0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00,
    0x02, 0x6f, 0x6e, 0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e,
    0x1f, 0x13, 0x19, 0x1b, 0x08, 0x77, 0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e,
    0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c, 0x13, 0x08, 0x0f, 0x09, 0x77, 0x0e, 0x1f, 0x09,
    0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e, 0x12, 0x71, 0x12, 0x70])
TEST_STRING = bytes(b ^ MASK for b in MASKED_TEST_STRING)


def write_file(name, content=None, size=None):
    os.makedirs(FILES, exist_ok=True)
    path = os.path.join(FILES, name)
    with open(path, "wb") as f:
        if content is not None:
            f.write(content)
        if size is not None:
            f.truncate(size)  # sparse: nothing of it is kept in memory
    return path


def error_event(reply):
    """The event id of an error reply's record, or None for another reply."""
    if reply.word(5) != 24 or len(reply.data) < 24 + 28:
        return None
    body = struct.unpack_from("<I", reply.data, 24 + 12)[0]
    return struct.unpack_from("<I", reply.data, 24 + body + 8)[0]


class Session:
    """One session of a client: its handle, slot and id."""

    def __init__(self, client, handle, slot, session_id):
        self.client, self.handle, self.slot, self.id = client, handle, slot, session_id

    def scan(self, path, handle=None):
        """Sends a scan of path naming the session (the reply is awaited by
        the caller)."""
        with open(path, "rb") as f:
            self.client.send(SCAN, fd=f.fileno(), handle=handle or self.handle, component=SCI,
                             name=PROFILE, words={11: self.slot, 12: self.id, 22: 0})

    def interrupt(self, action, client=None):
        (client or self.client).send(INTERRUPT, words={6: action, 7: self.slot, 8: self.id})

    def end(self, interrupted=0, client=None):
        client = client or self.client
        client.send(END, handle=self.handle, words={6: interrupted, 7: self.slot, 8: self.id})
        return client.wait_for(END, WAIT)


STATS, INFO = 15, 117
SCANNED, ERROR, INFECTED_COUNT = 0, 1, 2  # counters of STATS
ONDEMAND_STATS = 0


def stats_counters(client):
    client.send(STATS, handle=5, words={6: ONDEMAND_STATS, 7: 0})
    reply = client.wait_for(STATS, WAIT)
    return struct.unpack_from("<13Q", reply.data, 36)


def summary_fields(text):
    """The fields of a scan log's summary text ("Date:...|Paths:...|...")."""
    return dict(field.split(":", 1) for field in text.split("|"))


class ScanSessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        cls.daemon.start()
        cls.daemon.wait_started()
        cls.infected = write_file("infected.txt", TEST_STRING)
        cls.big = write_file("big.bin", size=BIG_FILE_BYTES)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()

    def client(self, component=SCI):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=component, name="sci", timeout=WAIT)
        return client

    def nobody(self):
        address = daemon_client.socket_address(self.daemon.block().socket_name)
        client = Adopted(connect_as(NOBODY, address))
        self.addCleanup(client.close)
        client.connection_check(component=SCI, name="sci", timeout=WAIT)
        return client

    def begin(self, client, handle=21, component=SCI, profile=PROFILE, scan_log=1, **extra):
        strings = dict(extra.pop("strings", {}))
        if profile is not None:
            strings[4] = profile
        words = {6: 1, 9: scan_log, 10: 0, 13: 0}
        words.update(extra.pop("words", {}))
        client.send(BEGIN, handle=handle, component=component, words=words, strings=strings)
        reply = client.wait_for(BEGIN, WAIT)
        self.assertEqual(reply.handle, handle)
        return reply

    def open_session(self, client, handle=21):
        reply = self.begin(client, handle)
        self.assertEqual(len(reply.data), 32)
        session = Session(client, handle, reply.word(6), reply.word(7))
        self.assertEqual(session.id & 1, 1, "a session id is odd")
        return session

    def first_free_slot(self):
        """The slot a new session takes now (the session is ended again)."""
        session = self.open_session(self.client(), handle=99)
        session.end()
        return session.slot

    def test_scans_in_a_session_and_its_end_with_the_scan_log(self):
        slot = self.first_free_slot()
        session = self.open_session(self.client())
        self.assertEqual(session.slot, slot)
        session.scan(self.infected)
        reply = session.client.wait_for(SCAN, WAIT)
        self.assertEqual(reply.word(AV_STATUS), INFECTED, reply.words)
        ended = session.end()
        self.assertEqual(ended.word(8), 0)
        # The information block of the session's scan log follows the header.
        self.assertGreater(len(ended.data), 36)
        self.assertEqual(ended.word(6), 36)
        self.assertEqual(ended.word(7), len(ended.data) - 36)
        # The slot is free again and the next session takes it.
        self.assertEqual(self.first_free_slot(), slot)

    def test_scan_log_totals_statistics_and_replies_agree(self):
        """One session's scan log, the on-demand statistics and the replies
        count alike. Scanned: objects the engine read to the end (the
        replies' result records count them). Infected: those of them with a
        detection. Not scanned (the statistics' errors): objects that could
        not be read. A path naming no file or no regular file holds nothing
        the engine could read: it is answered not scanned, never clean, and
        counts in none of them."""
        objects = [
            # name or path, content (None: no file written), reply status, scanned
            ("clean-1.txt", b"nothing here\n", CLEAN, 1),
            ("clean-2.txt", b"nothing here either\n" * 50, CLEAN, 1),
            ("infected-1.txt", TEST_STRING, INFECTED, 1),
            ("infected-2.com", TEST_STRING, INFECTED, 1),
            ("/proc/%d/mem" % os.getpid(), None, UNREADABLE, 0),
            ("missing.txt", None, NOT_SCANNED, 0),
            (FILES, None, NOT_SCANNED, 0),
        ]
        client = self.client()
        before = stats_counters(client)
        targets = FILES + " /srv/a&b <caf\u00e9>"
        reply = self.begin(client, strings={8: targets})
        session = Session(client, 21, reply.word(6), reply.word(7))
        replies = []
        for name, content, _, _ in objects:
            path = os.path.join(FILES, name)
            if content is not None:
                write_file(name, content)
            client.send(SCAN, handle=30, component=SCI, name=PROFILE, strings={7: path},
                        words={11: session.slot, 12: session.id, 22: 0})
            replies.append(client.wait_for(SCAN, WAIT))
        session.end()
        statuses = [r.word(AV_STATUS) for r in replies]
        self.assertEqual(statuses, [status for _, _, status, _ in objects])
        records = [struct.unpack_from("<6I", r.data, r.word(14)) if r.word(14) else (0,) * 6
                   for r in replies]
        after = stats_counters(client)
        client.send(INFO, handle=7)
        summary = summary_fields(client.wait_for(INFO, WAIT).string(6))

        counts = {
            # the scan log's, the statistics', the replies' and the table's count
            "scanned": (int(summary["Total"]), after[SCANNED] - before[SCANNED],
                        sum(record[2] for record in records),
                        sum(scanned for _, _, _, scanned in objects)),
            "infected": (int(summary["Infected"]), after[INFECTED_COUNT] - before[INFECTED_COUNT],
                         sum(record[3] for record in records), statuses.count(INFECTED)),
            "not scanned": (after[ERROR] - before[ERROR], statuses.count(UNREADABLE)),
        }
        for what, values in counts.items():
            self.assertEqual(len(set(values)), 1, "%s: %s" % (what, values))
        self.assertEqual(summary["Paths"], targets)

    def test_a_target_whose_name_is_not_text_keeps_every_byte(self):
        """A session over a directory whose name holds a byte outside UTF-8
        and a newline: the files below it are scanned, and the replies and
        the session's summary name them by text that reads back to the
        very path."""
        directory = os.path.join(os.fsencode(FILES), b"odd-\xff-\n-dir")
        os.makedirs(directory, exist_ok=True)
        files = [
            # path, content, reply status
            (os.path.join(directory, b"infected.com"), TEST_STRING, INFECTED),
            (os.path.join(directory, b"clean.txt"), b"nothing here\n", CLEAN),
        ]
        client = self.client()
        reply = self.begin(client, strings={8: directory})
        session = Session(client, 21, reply.word(6), reply.word(7))
        self.assertNotEqual(session.id, 0, "the session began")
        for path, content, status in files:
            with open(path, "wb") as f:
                f.write(content)
            client.send(SCAN, handle=30, component=SCI, name=PROFILE, strings={7: path},
                        words={11: session.slot, 12: session.id, 22: 0})
            answer = client.wait_for(SCAN, WAIT)
            self.assertEqual(answer.word(AV_STATUS), status, path)
            if status == INFECTED:
                # The detection list's first text names the object.
                shown = answer.data[answer.word(18):].split(b"\0")[0]
                self.assertTrue(all(0x20 <= b < 0x7F for b in shown), shown)
                self.assertEqual(name_of(shown), path)
        session.end()
        client.send(INFO, handle=7)
        summary = summary_fields(client.wait_for(INFO, WAIT).string(6))
        self.assertEqual(name_of(summary["Paths"].encode()), directory, summary)
        self.assertEqual((int(summary["Total"]), int(summary["Infected"])), (2, 1), summary)

    def test_pause_at_the_pause_point_then_resume_and_stop(self):
        client = self.client()
        session = self.open_session(client)
        session.scan(self.big)
        first = client.wait_for(PROGRESS, WAIT)
        self.assertEqual(first.handle, session.handle)
        session.interrupt(PAUSE)
        # The scan reaches its pause point: type 14 with word 6 = 1, and no
        # reply to the scan while it waits.
        while True:
            message = client.receive(WAIT)
            self.assertNotEqual(message.type, SCAN, "the scan ended instead of pausing")
            if message.type == INTERRUPT:
                break
        self.assertEqual(message.handle, session.handle)
        self.assertEqual(message.word(6), 1)
        self.assertEqual(len(message.data), 28)
        with self.assertRaises(TimeoutError):
            client.wait_for(SCAN, 1)
        session.interrupt(RESUME)
        progress_after_resume = 0
        while True:
            message = client.receive(WAIT)
            if message.type == PROGRESS:
                progress_after_resume += 1
            if message.type == SCAN:
                break
        self.assertGreater(progress_after_resume, 0)
        self.assertEqual(message.word(AV_STATUS), CLEAN, message.words)

        # Stop ends the running scan long before its last block.
        session.scan(self.big)
        client.wait_for(PROGRESS, WAIT)
        session.interrupt(STOP)
        blocks = 1
        while True:
            message = client.receive(WAIT)
            if message.type == PROGRESS:
                blocks += 1
            if message.type == SCAN:
                break
        self.assertLess(blocks, BIG_FILE_BYTES // (256 * 1024))
        self.assertNotEqual(message.word(AV_STATUS), INFECTED)
        session.end()

    def test_an_end_during_a_scan_frees_the_slot_when_the_scan_finishes(self):
        client = self.client()
        session = self.open_session(client)
        session.scan(self.big)
        client.wait_for(PROGRESS, WAIT)
        session.interrupt(PAUSE)
        client.wait_for(INTERRUPT, WAIT)
        # Ended while its scan waits at the pause point: the slot stays
        # taken by the scan.
        ended = session.end()
        self.assertEqual(len(ended.data), 36)
        other = self.open_session(self.client(), handle=22)
        self.assertNotEqual(other.slot, session.slot)
        other.end()
        session.interrupt(RESUME)
        reply = client.wait_for(SCAN, WAIT)
        self.assertEqual(reply.word(AV_STATUS), CLEAN)
        wait_for(lambda: self.first_free_slot() == session.slot, "the slot freed by the scan")

    def test_a_disconnected_clients_sessions_are_ended(self):
        slot = self.first_free_slot()
        client = self.daemon.client()
        client.connection_check(component=SCI, name="sci", timeout=WAIT)
        self.assertEqual(self.open_session(client).slot, slot)
        client.close()
        wait_for(lambda: self.first_free_slot() == slot, "the session ended for the client")

    def test_failed_begins_take_the_slot_back(self):
        slot = self.first_free_slot()
        cases = [
            # what, component of the begin, profile, words
            ("no profile", SCI, None, {}),
            ("unknown profile", SCI, "no such profile", {}),
            ("a client without a scanner id", QUAR, PROFILE, {}),
        ]
        for what, component, profile, words in cases:
            with self.subTest(what):
                # A connection speaks for the kind it identified as.
                reply = self.begin(self.client(component), component=component, profile=profile,
                                   words=words)
                self.assertEqual(len(reply.data), 32)
                self.assertEqual(reply.words[2:8], [21, 0, 0, 0, 0, 0])
        self.assertEqual(self.first_free_slot(), slot)

    def test_malformed_begins_and_ends_get_the_error_reply(self):
        client = self.client()
        cases = [
            # type, header words, the text of the error's "Reason"
            (BEGIN, {13: 0, 4: 4096}, b"SESSIONBEGIN"),  # profile offset beyond the message
            (BEGIN, {12: 0}, b"SESSIONBEGIN"),           # 52 bytes
            (END, {8 - 1: 0}, b"SESSIONEND"),            # 32 bytes
        ]
        for msg_type, words, reason in cases:
            with self.subTest(msg_type=msg_type, words=words):
                client.send(msg_type, handle=5, component=SCI, words=words)
                reply = client.wait_for(msg_type, WAIT)
                self.assertEqual(error_event(reply), BAD_REQUEST)
                self.assertIn(reason.decode().encode("utf-16-le"), reply.data)

    def test_another_users_client_cannot_end_or_interrupt_a_session(self):
        client = self.client()
        session = self.open_session(client)
        stranger = self.nobody()
        # A wrong id, or another user's session: the bare reply, nothing ended.
        for slot, session_id in ((session.slot, session.id ^ 2), (session.slot, session.id)):
            stranger.send(END, handle=7, words={6: 1, 7: slot, 8: session_id})
            reply = stranger.wait_for(END, WAIT)
            self.assertEqual(len(reply.data), 36)
        session.scan(self.big)
        client.wait_for(PROGRESS, WAIT)
        session.interrupt(PAUSE, client=stranger)
        session.interrupt(STOP, client=stranger)
        reply = client.wait_for(SCAN, WAIT)
        self.assertEqual(reply.word(AV_STATUS), CLEAN, "the scan ran to its end")
        ended = session.end()
        self.assertGreater(len(ended.data), 36, "the session was still open for its owner")

    def test_sessions_of_many_clients_at_once(self):
        clients = [self.client() for _ in range(8)]
        for round_number in range(3):
            sessions = []
            for number, client in enumerate(clients):
                client.send(BEGIN, handle=100 + number, component=SCI,
                            words={6: 1, 9: number % 2, 10: 0, 13: 0}, strings={4: PROFILE})
            for number, client in enumerate(clients):
                reply = client.wait_for(BEGIN, WAIT)
                sessions.append(Session(client, 100 + number, reply.word(6), reply.word(7)))
            self.assertEqual(len({s.slot for s in sessions}), len(sessions))
            for session in sessions:
                session.scan(self.infected)
            for number, session in enumerate(sessions):
                if number % 3 == round_number:
                    session.interrupt(PAUSE)
                    session.interrupt(RESUME)
                session.client.wait_for(SCAN, WAIT)
            # Some end, the others disconnect.
            for number, session in enumerate(sessions):
                if number % 2:
                    session.end(interrupted=round_number % 2)
        for client in clients:
            client.close()
        wait_for(lambda: self.first_free_slot() == 0, "every session ended")


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
