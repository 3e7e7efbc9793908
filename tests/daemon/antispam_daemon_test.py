#!/usr/bin/python3
"""The antispam pass of the real trov_daemon of the build tree in the root
sandbox's daemon mode, with our scanner module (which writes the antispam
verdict lines of a mail carrying its test marker into the scan text) and
translation module: a mail-object scan request leaves one record in
antispamlog.dat, read back with disklog_dump, and its summary line in the
captured system log on the test product TROVT, which offers antispam; on
TROV the same request leaves neither.

Usage: antispam_daemon_test.py --build-dir DIR [TEST...]"""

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

BUILD_DIR = None
MAIL_CLIENT = 0x2000100
PROFILE = "@Smart scan"
MAIL_OBJECT = 0x1
FILES = "/run/antispam-files"
LOG = "antispamlog.dat"
TEMPLATE = "antispam-summary|%sender%|%recipient%|%subject%|%verdict%"
SETTINGS = {
    "daemon.settings.global_scanner.antispam": TEMPLATE,
    "daemon.settings.syslog.cls": 7,  # errors, warnings and summ, not summall
}
MAIL = (b"From: Alice <alice@mail.example.org>\r\n"
        b"To: bob@b.example, Carol <carol@a.example>\r\n"
        b"Subject: Offer\r\n"
        b"X-Trov-Antispam-Test: R=SPAM; S=95\r\n\r\nbody\r\n")


def write_mail(name, content):
    os.makedirs(FILES, exist_ok=True)
    path = os.path.join(FILES, name)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, 0o644)
    return path


def scan_mail(path):
    client = os.path.join(BUILD_DIR, "tests", "daemon", "scan_client")
    done = subprocess.run([client, install_tree.DAEMON, hex(MAIL_CLIENT), PROFILE,
                           hex(MAIL_OBJECT), path],
                          capture_output=True, timeout=WAIT, check=True)
    return json.loads(done.stdout)


def records():
    """The bodies of antispamlog.dat's records, or None without the file."""
    path = os.path.join(install_tree.MODULES, LOG)
    if not os.path.exists(path):
        return None
    dump = os.path.join(BUILD_DIR, "tests", "daemon", "disklog_dump")
    done = subprocess.run([dump, path], capture_output=True, timeout=WAIT, check=True)
    return [bytes.fromhex(json.loads(line)["body"]) for line in done.stdout.decode().splitlines()]


def text_at(body, offset):
    if offset == 0:
        return None
    end = offset
    while body[end:end + 2] != b"\0\0":
        end += 2
    return body[offset:end].decode("utf-16-le")


def summary_lines(daemon):
    return [line for line in daemon.syslog().splitlines() if "antispam-summary|" in line]


class AntispamOnTheTestProduct(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, settings=SETTINGS, product="TROVT")
        cls.daemon.start()
        cls.daemon.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()

    def test_a_mail_scan_leaves_its_record_and_summary_line(self):
        before = records()
        self.assertEqual(before, [])
        reply = scan_mail(write_mail("marked.eml", MAIL))
        self.assertEqual(reply["result"], 0, reply)
        rows = wait_for(lambda: len(records()) == 1 and records(), "the antispam record")
        body = rows[0]
        total, _, _, score, action, mark, kind = struct.unpack_from("<IHHHHHH", body)
        self.assertEqual((total, score, action, mark, kind), (len(body), 95, 1, 0x4000, 2))
        senders, recipients, subject = struct.unpack_from("<III", body, 32)
        self.assertEqual(text_at(body, senders), "alice@mail.example.org")
        self.assertEqual(text_at(body, recipients), "carol@a.example, bob@b.example")
        self.assertEqual(text_at(body, subject), "Offer")

        lines = wait_for(lambda: summary_lines(self.daemon), "the summary line")
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("summ", lines[0])
        self.assertNotIn("summall", lines[0])
        self.assertTrue(lines[0].endswith(
            "antispam-summary|alice@mail.example.org|carol@a.example, bob@b.example|Offer|"
            "spam, score 95"), lines[0])

        # A mail without the marker has no verdict lines in its scan text:
        # a zero header.
        scan_mail(write_mail("plain.eml", b"From: a@b.example\r\n\r\nbody\r\n"))
        rows = wait_for(lambda: len(records()) == 2 and records(), "the second record")
        self.assertEqual(rows[1], bytes(60))


class NoAntispamOnTrov(unittest.TestCase):
    def test_the_same_request_leaves_neither(self):
        daemon = running_daemon.RunningDaemon(BUILD_DIR, settings=SETTINGS)
        daemon.start()
        try:
            daemon.wait_started()
            # The reply comes after the antispam pass would have run.
            reply = scan_mail(write_mail("marked.eml", MAIL))
            self.assertEqual(reply["result"], 0, reply)
            self.assertIsNone(records())
            self.assertEqual(summary_lines(daemon), [])
        finally:
            try:
                daemon.stop()
            finally:
                running_daemon.kill_leftovers()


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
