#!/usr/bin/python3
"""Disk logs of the real trov_daemon of the build tree (the test product
TROVT: TROV with the scanner, protocol scanning and antispam; our scanner
module) in the root sandbox's daemon mode: the logs the scanner opens, an
event another process sends through the event queue and the threat of a scan
each stored once in their log and sent to a GUI client as message 73, and
with plain logs on from the start, both written to their plain logs, as is
a scan session's scan log to a file of its own.
Records are read back with disklog_dump, the store's reader.

Usage: disklogs_daemon_test.py --build-dir DIR [TEST...]"""

import glob
import json
import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scan_request_daemon_test import name_of  # noqa: E402

BUILD_DIR = None
DATA = install_tree.MODULES
GUI = 0x200010F
ONDEMAND = 0x2000100
PROFILE = "@Smart scan"
FILES = "/run/disklog-files"
PLAIN = "/var/opt/zorv/trov/plainlogs"  # the settings' default
DISKLOG_MESSAGE = 73
VALUE_FLAG = 0x1000
THREAT_LOG_TYPE = 0
EVENT_LOG_TYPE = 2
BLOCK_OWNED = 0x15100009
SCAN, SESSION_BEGIN, SESSION_END = 4, 12, 13

# The standard antivirus test string, kept masked so this file does not
# itself carry it.
MASK = 0x5A
MASKED_TEST_STRING = bytes([
    0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00,
    0x02, 0x6f, 0x6e, 0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e,
    0x1f, 0x13, 0x19, 0x1b, 0x08, 0x77, 0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e,
    0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c, 0x13, 0x08, 0x0f, 0x09, 0x77, 0x0e, 0x1f, 0x09,
    0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e, 0x12, 0x71, 0x12, 0x70])
TEST_STRING = bytes(b ^ MASK for b in MASKED_TEST_STRING)


def records(name):
    """The records of a log file as dicts (kind, value, flags, body bytes)."""
    dump = os.path.join(BUILD_DIR, "tests", "daemon", "disklog_dump")
    done = subprocess.run([dump, os.path.join(DATA, name)], capture_output=True, timeout=WAIT,
                          check=True)
    rows = [json.loads(line) for line in done.stdout.decode().splitlines()]
    for row in rows:
        row["body"] = bytes.fromhex(row["body"])
    return rows


def scan(path):
    client = os.path.join(BUILD_DIR, "tests", "daemon", "scan_client")
    done = subprocess.run([client, install_tree.DAEMON, hex(ONDEMAND), PROFILE, "0", path],
                          capture_output=True, timeout=WAIT, check=True)
    return json.loads(done.stdout)


def broadcasts(client, log_type, count):
    """The next count messages 73 of log_type the client receives."""
    found = []
    while len(found) < count:
        message = client.wait_for(DISKLOG_MESSAGE, WAIT)
        if message.word(6) == log_type:
            found.append(message)
    return found


def infected_file():
    os.makedirs(FILES, exist_ok=True)
    path = os.path.join(FILES, "standard.txt")
    with open(path, "wb") as f:
        f.write(TEST_STRING)
    os.chmod(path, 0o644)
    return path


def refused_second_scanner(daemon):
    """A second scanner is refused; its event reaches the running scanner
    through the event queue with the disk-log target."""
    second = subprocess.run([install_tree.DAEMON, "--scan-process"], capture_output=True,
                            timeout=WAIT, env=daemon.environment(False))
    return second.returncode


class TrovtDaemon(unittest.TestCase):
    settings = None

    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT",
                                                  settings=cls.settings)
        cls.daemon.start()
        cls.daemon.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()


class DiskLogs(TrovtDaemon):
    def gui(self):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=GUI, name="gui", timeout=WAIT)
        return client

    def assert_appended_once(self, name, before, what):
        rows = wait_for(lambda: len(records(name)) > len(before) and records(name),
                        "the record of " + what)
        self.assertEqual(rows[:len(before)], before)
        self.assertEqual(len(rows), len(before) + 1, rows)
        self.assertEqual([row["value"] for row in rows], list(range(len(rows))))
        self.assertTrue(all(row["flags"] == VALUE_FLAG for row in rows), rows)
        return rows[-1]

    def test_the_install_type_chooses_the_logs(self):
        present = sorted(name for name in os.listdir(DATA) if name.endswith("log.dat"))
        # Protocol scanning brings the firewall's log and, with web
        # protection offered, the URL log; antispam brings its own.
        self.assertEqual(present, ["antispamlog.dat", "eventlog.dat", "firewalllog.dat",
                                   "threatlog.dat", "urllog.dat"])

    def test_an_event_of_another_process_is_stored_and_broadcast(self):
        client = self.gui()
        before = records("eventlog.dat")
        self.assertEqual(refused_second_scanner(self.daemon), 64)
        row = self.assert_appended_once("eventlog.dat", before, "the refused scanner's event")
        self.assertEqual(row["kind"], 0x10002)
        self.assertIn(struct.pack("<I", BLOCK_OWNED), row["body"])

        message = broadcasts(client, EVENT_LOG_TYPE, 1)[0]
        self.assertEqual(message.word(7), 40)
        self.assertEqual(message.word(8), 28 + len(row["body"]))
        entry = message.data[40:]
        self.assertEqual(struct.unpack_from("<I", entry, 8)[0], row["value"])
        self.assertEqual(struct.unpack_from("<I", entry, 20)[0], len(row["body"]))
        self.assertEqual(entry[28:], row["body"])

    def test_a_scans_threat_is_stored_and_broadcast(self):
        client = self.gui()
        before = records("threatlog.dat")
        path = infected_file()
        reply = scan(path)
        self.assertEqual(reply["status"], 300, reply)
        row = self.assert_appended_once("threatlog.dat", before, "the scan's threat")
        self.assertEqual(row["kind"], 0x10001)
        self.assertIn("Test.File.Standard".encode("utf-16-le"), row["body"])

        # The threat log's entries are decoded by the engine: one entry of
        # texts (object, detection data, threat, action, information) headed
        # by the record's number.
        message = broadcasts(client, THREAT_LOG_TYPE, 1)[0]
        entry = message.data[40:]
        self.assertEqual(message.word(8), len(entry))
        self.assertEqual(struct.unpack_from("<I", entry, 8)[0], row["value"])
        texts = entry[28:].split(b"\0")[:-1]
        self.assertEqual(struct.unpack_from("<I", entry, 20)[0], len(entry) - 28)
        self.assertEqual(len(texts), 5, texts)
        # Named as the client named it, not by the descriptor it passed.
        self.assertEqual(texts[0], path.encode())
        self.assertEqual(texts[2:4], [b"Test.File.Standard", b"detected"])

    def test_a_threat_in_a_file_whose_name_is_not_text_reads_back_to_it(self):
        os.makedirs(FILES, exist_ok=True)
        path = os.path.join(os.fsencode(FILES), b"bad-\xff\xfe\nname.com")
        with open(path, "wb") as f:
            f.write(TEST_STRING)
        before = records("threatlog.dat")
        self.assertEqual(scan(os.fsdecode(path))["status"], 300)
        row = self.assert_appended_once("threatlog.dat", before, "the scan's threat")
        # The record: {size, code, 5} and five UTF-16 texts, the name first.
        name = row["body"][12:].decode("utf-16-le").split("\0")[0]
        self.assertEqual(name_of(name.encode("ascii")), path)


def scan_in_a_session(daemon, path):
    """Scans path in a scan session that keeps a scan log."""
    client = daemon.client()
    try:
        client.connection_check(component=ONDEMAND, name="sci", timeout=WAIT)
        client.send(SESSION_BEGIN, handle=21, component=ONDEMAND,
                    words={6: 1, 9: 1, 10: 0, 13: 0}, strings={4: PROFILE})
        begun = client.wait_for(SESSION_BEGIN, WAIT)
        slot, session = begun.word(6), begun.word(7)
        with open(path, "rb") as f:
            client.send(SCAN, fd=f.fileno(), handle=21, component=ONDEMAND, name=PROFILE,
                        words={11: slot, 12: session, 22: 0})
            client.wait_for(SCAN, WAIT)
        client.send(SESSION_END, handle=21, words={6: 0, 7: slot, 8: session})
        client.wait_for(SESSION_END, WAIT)
    finally:
        client.close()


class PlainLogsOnAtStart(TrovtDaemon):
    """Plain logs on in the settings the scanner starts with: it makes the
    files at its start and writes them, and the file of each scan, with
    root's rights."""
    settings = {"daemon.settings.plainlogs.format": 2, "daemon.settings.plainlogs.cls": 7,
                "daemon.settings.plainlogs.enabled": True}

    def test_a_threat_an_event_and_a_scan_reach_their_plain_logs(self):
        path = infected_file()
        self.assertEqual(scan(path)["status"], 300)
        self.assertEqual(refused_second_scanner(self.daemon), 64)
        scan_in_a_session(self.daemon, path)
        cases = (("threatslog.txt", b"Name,Virus database,Threat,Action,Information",
                  b"," + path.encode() + b","),
                 ("eventslog.txt", b"Time,Level,Module,Event,User", b""),
                 ("scanlog.*.txt", b"Time,Scanned,Detected,Cleaned,Virus database", b""))
        for pattern, header, fields in cases:
            with self.subTest(log=pattern):
                text = wait_for(lambda: read_if_lines(PLAIN, pattern), "the lines of " + pattern)
                lines = text.split(b"\r\n")
                self.assertEqual(lines[0], b"\xef\xbb\xbf" + header)
                self.assertEqual(lines[-1], b"", "every line ends with CR LF")
                self.assertTrue(all(line[:4].isdigit() and line[10:11] == b"T"
                                    for line in lines[1:-1]), lines)
                self.assertTrue(any(fields in line for line in lines[1:-1]), lines)


def read_if_lines(directory, pattern):
    """The bytes of the one file matching pattern once it holds a line after
    its header."""
    found = glob.glob(os.path.join(directory, pattern))
    if len(found) != 1:
        return None
    with open(found[0], "rb") as f:
        text = f.read()
    return text if text.count(b"\r\n") >= 2 else None


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
