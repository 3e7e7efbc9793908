#!/usr/bin/python3
"""Scan requests answered by the real trov_daemon of the build tree (manager
and scanner with our configuration engine and scanner module) in the root
sandbox's daemon mode. The clients are scan_client, built on the project's
own ipc_scan_once: each passes the descriptor of one file, or its path as
the on-access agent does. An on-access open of a file on a device that the
reported mount table calls a network mount waits for a coordinator when
the settings ask for coordinated network access.

Usage: scan_request_daemon_test.py --build-dir DIR [TEST...]"""

import errno
import json
import os
import re
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import mount_daemon_test  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import Adopted, connect_as, NOBODY  # noqa: E402

BUILD_DIR = None
ONDEMAND = 0x2000100  # its replies carry the detection-list text
ONACCESS = 0x2000114  # its replies do not
CLI_ID = 0x2000101
COORDINATOR = 0x2000121
COORDINATION = 125
ANSWER_UNSCANNED = 3  # a coordinator's decision: answer without scanning
OPEN = 0x20
NETWORK_MEDIA, LOCAL_MEDIA = 2, 0
PROFILE = "@Smart scan"
FILES = "/run/scan-request-files"
SCAN = 4
ERRNO_CODES = 0x14100000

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
OWN_SIGNATURE = b"\x7fTROV\x03sig:high-level-sample\xfe"

SUMM = ("name=\"%name%\", threat=\"%virus%\", action=\"%action%\", info=\"%info%\", "
        "agent=\"%agent%\", profile=\"%profile%\", avstatus=\"%avstatus%\", hop=\"%hop%\"")
PART = "part name=\"%name%\", threat=\"%virus%\""
FAC_PROFILE = {"name": "fac", "settings": {"action_av": {"action": 0, "infected": 1,
                                                          "notscanned": 0, "deleted": 0}}}


def scan_command(sender, target, profile, flags):
    client = os.path.join(BUILD_DIR, "tests", "daemon", "scan_client")
    return [client, install_tree.DAEMON, hex(sender), profile, hex(flags), target]


def scan(sender, path, profile=PROFILE):
    done = subprocess.run(scan_command(sender, path, profile, 0), capture_output=True,
                          timeout=WAIT, check=True)
    return json.loads(done.stdout)


def name_of(text):
    """The file name bytes a reported name text stands for."""
    name, at = bytearray(), 0
    while at < len(text):
        if re.fullmatch(rb"\\x[0-9a-fA-F]{2}", text[at:at + 4]):
            name.append(int(text[at + 2:at + 4], 16))
            at += 4
        else:
            name.append(text[at])
            at += 1
    return bytes(name)


def write_file(name, content):
    os.makedirs(FILES, exist_ok=True)
    path = os.path.join(FILES, name)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, 0o644)
    return path


class ScanRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, settings={
            "daemon.settings.syslog.log_format_summ": SUMM,
            "daemon.settings.syslog.log_format_part": PART,
            "daemon.settings.syslog.cls": 15,  # with the lines of clean objects
            "daemon.settings.dbg": True,
            "plugins.fac.profile": FAC_PROFILE})
        cls.daemon.start()
        cls.daemon.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()

    def summ_lines(self, name):
        return [line for line in self.daemon.syslog().splitlines()
                if "name=\"%s\"" % name in line]

    def test_verdicts_and_reply_parts(self):
        cases = [
            # file name, content, status, threat, info
            ("standard.txt", TEST_STRING, 300, "Test.File.Standard",
             "standard antivirus test file"),
            ("own.bin", b"\0\1" + OWN_SIGNATURE + b"\2", 300, "Test.Trov.High",
             "own test signature, high level"),
            ("clean.txt", b"nothing to see here\n" * 100, 200, None, None),
        ]
        for name, content, status, threat, info in cases:
            with self.subTest(name=name):
                path = write_file(name, content)
                with_text = scan(ONDEMAND, path)
                self.assertEqual(with_text["result"], 0, with_text)
                self.assertEqual(with_text["status"], status, with_text)
                self.assertNotEqual(with_text["record"], "00" * 56, with_text)
                without_text = scan(ONACCESS, path, profile="")
                self.assertEqual(without_text["status"], status, without_text)
                self.assertEqual(without_text["texts"], [])
                if threat:
                    self.assertEqual(with_text["source"], 5)
                    texts = with_text["texts"]
                    self.assertEqual(texts[0], path)
                    self.assertEqual(texts[1], threat)
                    self.assertEqual(texts[3], info)
                else:
                    self.assertEqual(with_text["texts"], [])

                # One line per scan, filled from the configured template.
                lines = wait_for(lambda: len(self.summ_lines(path)) == 2 and self.summ_lines(path),
                                 "the summ lines of " + path)
                for line, agent in zip(lines, ("sci", "fac")):
                    expected = ("name=\"%s\", threat=\"%s\", action=\"%s\", info=\"%s\", "
                                "agent=\"%s\"" % (path, threat or "", "", "", agent))
                    if threat:
                        self.assertRegex(line, re.escape("name=\"%s\", threat=\"%s\"" %
                                                         (path, threat)))
                        self.assertIn("info=\"%s\"" % info, line)
                        self.assertIn("avstatus=\"infected\"", line)
                    else:
                        self.assertIn(expected, line)
                    self.assertIn("agent=\"%s\"" % agent, line)

    def test_names_that_are_not_text_are_reported_exactly(self):
        """The reported name reads back to the very file: bytes outside
        UTF-8, control characters and a backslash that would begin such an
        escape as \\xhh."""
        for raw in (b"bad-\xff\xfe-utf8.com", b"new\nline.com", b"slash\\x41-\xe9.com"):
            with self.subTest(name=raw):
                path = write_file(raw.decode("utf-8", "surrogateescape"), TEST_STRING)
                reply = scan(ONDEMAND, path)
                self.assertEqual(reply["status"], 300, reply)
                # scan_client shows each byte of the texts as one character.
                shown = reply["texts"][0].encode("latin-1")
                self.assertTrue(all(0x20 <= b < 0x7F for b in shown), shown)
                self.assertEqual(name_of(shown), os.fsencode(path))
                # The line-based log names it the same way, on one line.
                wait_for(lambda: self.summ_lines(shown.decode()), "the summ line of %r" % raw)

    def test_paths_are_opened_with_the_requesters_rights(self):
        os.makedirs(FILES, exist_ok=True)
        secrets = os.path.join(FILES, "root-only")
        os.makedirs(secrets, exist_ok=True)
        os.chmod(secrets, 0o700)
        secret = os.path.join(secrets, "mode-000.txt")
        with open(secret, "wb") as f:
            f.write(TEST_STRING)
        os.chmod(secret, 0)
        readable = write_file("readable.txt", TEST_STRING)
        address = daemon_client.socket_address(self.daemon.block().socket_name)
        root = self.daemon.client()
        nobody = Adopted(connect_as(NOBODY, address))
        cases = [
            # who, path, status (None: refused with EACCES)
            ("root", root, secret, 300),
            ("nobody", nobody, readable, 300),
            ("nobody", nobody, secret, None),
        ]
        for handle, (who, client, path, status) in enumerate(cases, 1):
            with self.subTest(who=who, path=path):
                client.send(SCAN, handle=handle, component=ONDEMAND, name=PROFILE,
                            words={6: 0, 22: 0}, strings={7: path})
                reply = client.wait_for(SCAN, WAIT)
                self.assertEqual(reply.handle, handle)
                if status is None:
                    self.assertNotEqual(reply.word(5), 0, "an error reply")
                    # The reason is the error number as an event code.
                    reason = "{Reason}=%d" % (ERRNO_CODES | errno.EACCES)
                    self.assertIn(reason.encode("utf-16-le"), reply.data)
                else:
                    self.assertEqual((reply.word(5), reply.word(7)), (0, status))
        for client in (root, nobody):
            client.close()

    def test_unknown_profile_is_refused(self):
        path = write_file("refused.txt", b"data")
        reply = scan(ONDEMAND, path, profile="no such profile")
        self.assertEqual(reply["status"], 500, reply)
        self.assertEqual(self.summ_lines(path), [])


class NetworkMountCoordination(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, settings={
            "plugins.fac.profile": FAC_PROFILE,
            "plugins.fac.settings.synchronize_network_access": True})
        cls.daemon.start()
        cls.daemon.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()

    def client(self, kind):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=kind, name="coordination_test", timeout=WAIT)
        return client

    def report_files_device(self, media_class):
        """The mount table: the device that holds FILES, of media_class."""
        device = os.stat(FILES).st_dev
        mount = (("tmpfs", FILES, "share", "test share", "", None), 1, 0, media_class, 0,
                 os.major(device), os.minor(device))
        reporter = self.client(CLI_ID)
        reporter.sock.sendall(mount_daemon_test.set_message([mount], 1, 3))
        reporter.wait_for(mount_daemon_test.SET, WAIT)

    def types_before_check(self, client):
        """The types of the messages client received before the answer to a
        connection check sent now: the daemon sends in order, so whatever it
        sent earlier arrives first."""
        client.send(daemon_client.CONNECTION_CHECK, handle=9, component=COORDINATOR)
        types = []
        while True:
            message = client.receive(WAIT)
            if message.type == daemon_client.CONNECTION_CHECK:
                return types
            types.append(message.type)

    def test_an_open_on_a_network_mount_is_asked_about_first(self):
        coordinator = self.client(COORDINATOR)
        path = write_file("coordinated.txt", TEST_STRING)
        # (media class, whether the coordinator is asked, the reply's status)
        cases = [(NETWORK_MEDIA, True, 100), (LOCAL_MEDIA, False, 300)]
        for media_class, asked, status in cases:
            with self.subTest(media_class=media_class):
                self.report_files_device(media_class)
                scanning = subprocess.Popen(scan_command(ONACCESS, "path:" + path, "", OPEN),
                                            stdout=subprocess.PIPE)
                self.addCleanup(scanning.kill)
                if asked:
                    question = coordinator.wait_for(COORDINATION, WAIT)
                    self.assertEqual(question.word(6) & 0xFF, 0, "a question")
                    self.assertEqual(question.string(7), path)
                    coordinator.sock.sendall(struct.pack(
                        "<10I", 40, COORDINATION, question.handle, COORDINATOR, 0, 0,
                        ANSWER_UNSCANNED, 0, 0, 0))
                reply = json.loads(scanning.communicate(timeout=WAIT)[0])
                self.assertEqual(reply["status"], status, reply)
                if not asked:
                    self.assertNotIn(COORDINATION, self.types_before_check(coordinator))


class DebugDiskLog(unittest.TestCase):
    def run_daemon(self, debug):
        daemon = running_daemon.RunningDaemon(BUILD_DIR, settings={"daemon.settings.dbg": debug,
                                                                   "plugins.fac.profile": FAC_PROFILE})
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.start()
        daemon.wait_started()
        path = write_file("dd.txt", TEST_STRING)
        self.assertEqual(scan(ONDEMAND, path)["status"], 300)
        # The agent's request is first offered to the read thread.
        self.assertEqual(scan(ONACCESS, path, profile="")["status"], 300)
        self.assertEqual(daemon.stop(), 0)
        return [os.path.join(root, "dd.txt") for root, _, files in os.walk("/var/opt/zorv")
                if "dd.txt" in files]

    def test_on_writes_the_timing_lines_at_the_stop(self):
        found = self.run_daemon(True)
        self.assertEqual(len(found), 1, found)
        self.assertEqual(os.stat(found[0]).st_mode & 0o777, 0o600)
        with open(found[0]) as f:
            text = f.read()
        for call in ("StreamCreate(", "ScanInternal(", "HOP("):
            self.assertRegex(text, r"(?m)^ *\d+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d " +
                             re.escape(call), text)

    def test_off_creates_no_file(self):
        self.assertEqual(self.run_daemon(False), [])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
