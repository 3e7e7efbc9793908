#!/usr/bin/python3
"""The clients' requests on the disk logs of the real trov_daemon of the build
tree (the test product TROVT: TROV with the scanner and protocol scanning;
our scanner module) in
the root sandbox's daemon mode, from root and from a peer that switched to "nobody": the event log's latest records,
deleting and clearing them, the list of scan logs each may see, a scan log
rendered and scan logs deleted, records passed by a peer without
privileges, and the plain logs switched on through the configuration RPC
and deleted by request 96. Scan logs are written beforehand as a scan
session writes them (scanlog_write); logs are read back with disklog_dump.

Usage: disklog_requests_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import pwd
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
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import Adopted, connect_as, NOBODY, CLI_ID, values_set  # noqa: E402

BUILD_DIR = None
DATA = install_tree.MODULES
PLAIN = "/run/plainlogs"
GUI = 0x200010F
FORMATLOG = 8
DELETESCANLOG = 9
DELETEDISKLOGRECORDS = 10
GETDISKLOGRECORDS = 11
PASS_LOG = 49
CLEAR_PLAIN_LOGS = 96
EVENT_LOG = 2
SCAN_LOGS = 1
DEVICE_CONTROL_LOG = 6
ANTISPAM_LOG = 4
MAX_LAST = 3
MALFORMED = 0x1510007B
DENIED = 0x1410000D
EVENT_TEXTS = b"Time=0,Level=1,Module=2,Event=3,User=4\0"
SCAN_TEXTS = b"Time=0,Scanned=1,Detected=2,Cleaned=3,Virus database=4\0"
DELETED_FLAG = 1

# Scan logs listed and rendered: (file, user, creation time, threats).
ROOT_LATE = ("ndl11.dat", "root", 2000, ["t1", "t2", "t3", "t4", "t5"])
NOBODY_EARLY = ("ndl12.dat", "nobody", 1000, [])
ROOT_SAME_TIME = ("ndl13.dat", "root", 2000, [])
BROKEN = "ndl14.dat"


def records(name):
    """The records of a log file as dicts (kind, value, flags, body bytes)."""
    dump = os.path.join(BUILD_DIR, "tests", "daemon", "disklog_dump")
    done = subprocess.run([dump, os.path.join(DATA, name)], capture_output=True, timeout=WAIT,
                          check=True)
    rows = [json.loads(line) for line in done.stdout.decode().splitlines()]
    for row in rows:
        row["body"] = bytes.fromhex(row["body"])
    return rows


def live(rows):
    return [row for row in rows if not row["flags"] & DELETED_FLAG]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write_scan_log(name, user, created, threats=()):
    tool = os.path.join(BUILD_DIR, "tests", "daemon", "scanlog_write")
    path = os.path.join(DATA, name)
    # Root's, as the scanner's own logs are.
    subprocess.run([tool, path, user, "1042 (20261201)", str(created)] + list(threats),
                   timeout=WAIT, check=True)
    return path


def error_event(reply):
    """The event id of an error reply's record, or None for another reply."""
    if reply.word(5) != 24 or len(reply.data) < 24 + 28:
        return None
    body = struct.unpack_from("<I", reply.data, 24 + 12)[0]
    return struct.unpack_from("<I", reply.data, 24 + body + 8)[0]


def entries(block):
    """(header words, name or None, data) of each entry of a records block."""
    found = []
    at = 0
    while at < len(block):
        words = struct.unpack_from("<7I", block, at)
        at += 28
        name = None
        if words[4] & 0xFF == 1:
            end = block.index(b"\0", at)
            name = block[at:end].decode()
            at = end + 1
        found.append((words, name, block[at:at + words[5]]))
        at += words[5]
    return found


def scanlog_names(entry_list):
    return [name for _, name, _ in entry_list]


class DiskLogRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(
            BUILD_DIR, product="TROVT",
            settings={"daemon.settings.disklogs.max_last": MAX_LAST})
        cls.daemon.install()
        for name, user, created, threats in (ROOT_LATE, NOBODY_EARLY, ROOT_SAME_TIME):
            write_scan_log(name, user, created, threats)
        with open(os.path.join(DATA, BROKEN), "wb") as f:
            f.write(b"not a store")
        cls.daemon.start()
        cls.daemon.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()

    def root(self, component=CLI_ID, name="cli"):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=component, name=name, timeout=WAIT)
        return client

    def nobody(self):
        address = daemon_client.socket_address(self.daemon.block().socket_name)
        client = Adopted(connect_as(NOBODY, address))
        self.addCleanup(client.close)
        client.connection_check(component=CLI_ID, name="cli", timeout=WAIT)
        return client

    def ask(self, client, msg_type, handle, **fields):
        client.send(msg_type, handle=handle, **fields)
        reply = client.wait_for(msg_type, WAIT)
        self.assertEqual(reply.handle, handle)
        return reply

    def event_records_at_least(self, count):
        """Adds events (a refused second scanner writes one each) until the
        event log holds count live records."""
        while len(live(records("eventlog.dat"))) < count:
            before = len(records("eventlog.dat"))
            subprocess.run([install_tree.DAEMON, "--scan-process"], capture_output=True,
                           timeout=WAIT, env=self.daemon.environment(False))
            wait_for(lambda: len(records("eventlog.dat")) > before, "the refused scanner's event")

    def test_the_event_logs_latest_records_with_its_texts(self):
        self.event_records_at_least(MAX_LAST + 2)
        numbers = [row["value"] for row in live(records("eventlog.dat"))]
        for client in (self.root(), self.nobody()):
            reply = self.ask(client, GETDISKLOGRECORDS, 5, words={6: EVENT_LOG})
            self.assertEqual(reply.words[6:8], [EVENT_LOG, 40])
            block = reply.data[40:40 + reply.word(8)]
            found = entries(block)
            self.assertEqual([words[2] for words, _, _ in found], numbers[-MAX_LAST:])
            self.assertEqual(reply.word(9), 40 + len(block))
            self.assertEqual(reply.data[reply.word(9):], EVENT_TEXTS)

        # Unknown types and logs the installation leaves out: the error reply.
        client = self.root()
        for log_type in (9, 100, 3, DEVICE_CONTROL_LOG):
            reply = self.ask(client, GETDISKLOGRECORDS, 6, words={6: log_type})
            self.assertEqual(error_event(reply), MALFORMED, log_type)
        # The test product offers antispam: its log answers, empty.
        reply = self.ask(client, GETDISKLOGRECORDS, 6, words={6: ANTISPAM_LOG})
        self.assertEqual(reply.words[6:9], [ANTISPAM_LOG, 40, 0])

    def test_deleting_records_needs_privileges_and_tells_the_gui_clients(self):
        self.event_records_at_least(3)
        path = os.path.join(DATA, "eventlog.dat")
        gui = self.root(component=GUI, name="gui")
        first = live(records("eventlog.dat"))[0]["value"]

        before = read(path)
        refused = self.ask(self.nobody(), DELETEDISKLOGRECORDS, 7,
                           words={6: EVENT_LOG, 7: 1}, strings={8: struct.pack("<I", first)})
        self.assertEqual(error_event(refused), DENIED)
        self.assertEqual(read(path), before, "the file stays byte for byte")

        root = self.root()
        root.send(DELETEDISKLOGRECORDS, handle=8, words={6: EVENT_LOG, 7: 1},
                  strings={8: struct.pack("<I", first)})
        notice = gui.wait_for(DELETEDISKLOGRECORDS, WAIT)
        self.assertEqual(notice.words, [28, DELETEDISKLOGRECORDS, 8, 0, 0, 0, EVENT_LOG])
        deleted = [row for row in records("eventlog.dat") if row["value"] == first]
        self.assertTrue(deleted and deleted[0]["flags"] & DELETED_FLAG, deleted)

        # A count beyond the numbers given: the error reply, nothing deleted.
        before = read(path)
        reply = self.ask(root, DELETEDISKLOGRECORDS, 9, words={6: EVENT_LOG, 7: 0x40000001},
                         strings={8: struct.pack("<I", first)})
        self.assertEqual(error_event(reply), MALFORMED)
        self.assertEqual(read(path), before)

        # No numbers: the log is cleared.
        root.send(DELETEDISKLOGRECORDS, handle=10, words={6: EVENT_LOG, 7: 0, 8: 0})
        notice = gui.wait_for(DELETEDISKLOGRECORDS, WAIT)
        self.assertEqual(notice.words[2], 10)
        self.assertEqual(live(records("eventlog.dat")), [])

    def test_each_client_lists_the_scan_logs_it_may_see(self):
        known = {ROOT_LATE[0], NOBODY_EARLY[0], ROOT_SAME_TIME[0], BROKEN}
        reply = self.ask(self.root(), GETDISKLOGRECORDS, 11, words={6: SCAN_LOGS})
        block = reply.data[40:40 + reply.word(8)]
        listed = [entry for entry in entries(block) if entry[1] in known]
        # By creation time, equal times by name; the broken one nobody sees.
        self.assertEqual(scanlog_names(listed),
                         [NOBODY_EARLY[0], ROOT_LATE[0], ROOT_SAME_TIME[0]])
        words, _, data = listed[1]
        self.assertEqual(list(words[0:2]), [ROOT_LATE[2], 0])
        self.assertEqual(data.split(b"\0")[1:5], [b"12", b"1", b"0", b"finished"])
        self.assertEqual(reply.data[reply.word(9):], SCAN_TEXTS)

        reply = self.ask(self.nobody(), GETDISKLOGRECORDS, 12, words={6: SCAN_LOGS})
        self.assertEqual(scanlog_names(entries(reply.data[40:40 + reply.word(8)])),
                         [NOBODY_EARLY[0]])

    def test_a_scan_log_rendered_from_its_last_records(self):
        reply = self.ask(self.root(), FORMATLOG, 13, strings={6: ROOT_LATE[0]})
        self.assertEqual(reply.words[7], 36)
        rendered = reply.data[36:36 + reply.word(8)]
        self.assertEqual(reply.string(6), ROOT_LATE[0])
        self.assertEqual(reply.word(6), 36 + len(rendered))
        # The last three records are the detections t3 to t5: each value of
        # each with the detection's code before its text.
        for threat in (b"t3", b"t4", b"t5"):
            self.assertIn(threat + b"\0", rendered)
        for threat in (b"t1\0", b"t2\0", b"finished"):
            self.assertNotIn(threat, rendered)

        nobody = self.nobody()
        self.assertEqual(error_event(self.ask(nobody, FORMATLOG, 14, strings={6: ROOT_LATE[0]})),
                         DENIED)
        own = self.ask(nobody, FORMATLOG, 15, strings={6: NOBODY_EARLY[0]})
        self.assertIsNone(error_event(own))
        for name, event in (("ndl99.dat", DENIED), (BROKEN, DENIED), ("../lib/ndl11.dat", MALFORMED),
                            ("eventlog.dat", MALFORMED)):
            self.assertEqual(error_event(self.ask(nobody, FORMATLOG, 16, strings={6: name})), event,
                             name)

    def test_scan_logs_deleted_by_name(self):
        paths = {n: write_scan_log(n, "root", 3000) for n in ("ndl21.dat", "ndl22.dat", "ndl23.dat")}
        root = self.root()
        reply = self.ask(root, DELETESCANLOG, 17, words={7: 20}, strings={6: b"ndl21.dat\0ndl22.dat"})
        self.assertEqual(reply.words, [24, DELETESCANLOG, 17, 0, 0, 0])
        self.assertFalse(os.path.exists(paths["ndl21.dat"]) or os.path.exists(paths["ndl22.dat"]))

        # A name with "/" is refused before anything is deleted.
        reply = self.ask(root, DELETESCANLOG, 18, words={7: 19}, strings={6: b"ndl23.dat\0../x.dat"})
        self.assertEqual(error_event(reply), MALFORMED)
        self.assertTrue(os.path.exists(paths["ndl23.dat"]))

        # Another user's log is passed over silently.
        reply = self.ask(self.nobody(), DELETESCANLOG, 19, words={7: 10},
                         strings={6: b"ndl23.dat"})
        self.assertEqual(reply.words, [24, DELETESCANLOG, 19, 0, 0, 0])
        self.assertTrue(os.path.exists(paths["ndl23.dat"]))
        os.unlink(paths["ndl23.dat"])

    def test_records_passed_without_privileges_are_refused(self):
        logs = sorted(name for name in os.listdir(DATA) if name.endswith("log.dat"))
        before = {name: read(os.path.join(DATA, name)) for name in logs}
        reply = self.ask(self.nobody(), PASS_LOG, 20, words={6: 9}, strings={7: b"forged"})
        self.assertIsNotNone(error_event(reply))
        # Root may pass the record; this product keeps no device-control log.
        root = self.root()
        root.send(PASS_LOG, handle=21, words={6: 9}, strings={7: b"usb\0root\0block"})
        root.connection_check(handle=22, component=CLI_ID, name="cli", timeout=WAIT)
        self.assertEqual(sorted(name for name in os.listdir(DATA) if name.endswith("log.dat")),
                         logs)
        for name in logs:
            if name != "eventlog.dat":
                self.assertEqual(read(os.path.join(DATA, name)), before[name], name)

    def test_plain_logs_switched_on_then_deleted(self):
        nobody = pwd.getpwnam("nobody")
        os.makedirs(PLAIN, exist_ok=True)
        os.chown(PLAIN, nobody.pw_uid, nobody.pw_gid)
        events = os.path.join(PLAIN, "eventslog.txt")
        root = self.root()
        reply, answer = values_set(root, {"daemon.settings.plainlogs.path": PLAIN,
                                          "daemon.settings.plainlogs.format": 2,
                                          "daemon.settings.plainlogs.cls": 1,
                                          "daemon.settings.plainlogs.enabled": True})
        self.assertEqual(reply.word(5), 0, answer)
        wait_for(lambda: os.path.exists(events), "the event log's plain file")
        # Created empty; an event of the switch itself may already be on its way.
        header = b"\xef\xbb\xbfTime,Level,Module,Event,User\r\n"
        first = read(events)
        self.assertTrue(header.startswith(first) or first.startswith(header), first)

        self.event_records_at_least(len(live(records("eventlog.dat"))) + 1)
        text = wait_for(lambda: read(events), "the event's lines")
        self.assertTrue(text.startswith(header), text)
        lines = text[3:].split(b"\r\n")
        self.assertEqual(lines[-1], b"", "every line ends with CR LF")
        self.assertGreaterEqual(len(lines), 3, "the header and the event's lines")
        self.assertTrue(all(line[:4].isdigit() and line[10:11] == b"T" for line in lines[1:-1]),
                        lines)

        reply, _ = values_set(root, {"daemon.settings.plainlogs.enabled": False})
        self.assertEqual(reply.word(5), 0)
        refused = self.ask(self.nobody(), CLEAR_PLAIN_LOGS, 23)
        self.assertIsNotNone(error_event(refused))
        self.assertTrue(os.path.exists(events))
        root.send(CLEAR_PLAIN_LOGS, handle=24)
        wait_for(lambda: not os.path.exists(events), "the plain log's deletion")


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
