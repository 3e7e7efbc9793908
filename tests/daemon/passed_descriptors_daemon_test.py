#!/usr/bin/python3
"""Descriptors that clients pass to the real trov_daemon of the build tree
(the test product TROVT with our scanner module) in the root sandbox's
daemon mode. The scanner keeps root's rights, so a passed descriptor serves
only what it was opened for: a path-only one (O_PATH) serves nothing, a
write-only one is read through its real path only for a client whose named
paths are opened as root, and what a client without privileges calls the
file does not name it in the threat log (a deleted file goes by the name
the kernel gives its descriptor).

Usage: passed_descriptors_daemon_test.py --build-dir DIR [TEST...]"""

import errno
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import disklogs_daemon_test as disklogs  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from quarantine_requests_daemon_test import (  # noqa: E402
    ADD, CHADD, QUAR, QUARANTINE, REFUSED, error_event)
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import client_as, descriptor_as, NOBODY  # noqa: E402
from scan_request_daemon_test import ERRNO_CODES, PROFILE, SUMM, TEST_STRING  # noqa: E402

BUILD_DIR = None
FILES = "/run/passed-descriptors"
SCAN = 4
ONDEMAND = 0x2000100
INFECTED = 300


def open_as(uid, path, flags):
    """A descriptor of path opened by a child running as uid, so that it is
    one that user could get."""
    return descriptor_as(uid, lambda: os.open(path, flags | os.O_CLOEXEC), "open " + path)


def quarantined():
    """The object files of the quarantine."""
    return sorted(os.path.join(where, name) for where, _, files in os.walk(QUARANTINE)
                  for name in files)


def threat_names():
    """The threat log's record bodies."""
    return [row["body"] for row in disklogs.records("threatlog.dat")]


class PassedDescriptors(running_daemon.DaemonTestCase):
    product = "TROVT"
    settings = {"daemon.settings.syslog.log_format_summ": SUMM}

    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    def setUp(self):
        os.makedirs(FILES, exist_ok=True)
        os.chmod(FILES, 0o755)
        self.addCleanup(shutil.rmtree, FILES, True)

    def file(self, name, mode, content=TEST_STRING):
        path = os.path.join(FILES, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def client(self, uid):
        client = client_as(self.daemon, uid)
        self.addCleanup(client.close)
        client.connection_check(component=ONDEMAND, name="sci", timeout=WAIT)
        return client

    def scan(self, client, fd, display=None, handle=4):
        client.send(SCAN, handle=handle, component=ONDEMAND, name=PROFILE, fd=fd,
                    words={6: 0, 22: 0}, strings={8: display} if display else {})
        reply = client.wait_for(SCAN, WAIT)
        self.assertEqual(reply.handle, handle)
        return reply

    def test_a_descriptor_serves_only_what_it_was_opened_for(self):
        secret = self.file("root-0600.txt", 0o600)
        # Others may write it, not read it.
        drop_box = self.file("root-0602.txt", 0o602)
        readable = self.file("root-0644.txt", 0o644)
        cases = [
            # what, uid, request, file, open flags, verdict (None: the error reply)
            ("QUAR add, path-only", NOBODY, QUAR, secret, os.O_PATH, None),
            ("CHADD, path-only", NOBODY, CHADD, secret, os.O_PATH, None),
            ("scan, path-only", NOBODY, SCAN, secret, os.O_PATH, None),
            ("scan, write-only", NOBODY, SCAN, drop_box, os.O_WRONLY, None),
            ("scan, root's write-only", 0, SCAN, drop_box, os.O_WRONLY, INFECTED),
            ("scan, readable", NOBODY, SCAN, readable, os.O_RDONLY, INFECTED),
        ]
        for what, uid, request, path, flags, verdict in cases:
            with self.subTest(what):
                client = self.client(uid)
                fd = open_as(uid, path, flags)
                self.addCleanup(os.close, fd)
                if request == SCAN:
                    reply = self.scan(client, fd)
                    if verdict is None:
                        self.assertNotEqual(reply.word(5), 0, "an error reply")
                        reason = "{Reason}=%d" % (ERRNO_CODES | errno.EACCES)
                        self.assertIn(reason.encode("utf-16-le"), reply.data)
                    else:
                        self.assertEqual((reply.word(5), reply.word(7)), (0, verdict))
                    continue
                before = quarantined()
                if request == QUAR:
                    client.send(QUAR, handle=9, fd=fd, strings={9: "added"},
                                words={6: ADD, 7: 0, 8: 0, 12: 0})
                else:
                    client.send(CHADD, handle=9, fd=fd, strings={6: "added", 7: ""})
                self.assertEqual(error_event(client.wait_for(request, WAIT)), REFUSED)
                self.assertEqual(quarantined(), before, "nothing of the file is kept")
        with open(secret, "rb") as f:
            self.assertEqual(f.read(), TEST_STRING)

    def test_a_threat_record_names_the_file_the_descriptor_is(self):
        spoofed = "/usr/sbin/sshd"
        gone = self.file("gone.txt", 0o644)
        cases = [
            # what, uid, file, whether it keeps a name, the name recorded
            ("a user's descriptor", NOBODY, self.file("named.txt", 0o644), True, None),
            ("a deleted file's descriptor", NOBODY, gone, False, gone + " (deleted)"),
            ("root's descriptor", 0, self.file("root.txt", 0o644), True, spoofed),
        ]
        for handle, (what, uid, path, named, recorded) in enumerate(cases, 1):
            with self.subTest(what):
                fd = open_as(uid, path, os.O_RDONLY)
                self.addCleanup(os.close, fd)
                if not named:
                    os.unlink(path)
                before = len(threat_names())
                reply = self.scan(self.client(uid), fd, display=spoofed, handle=handle)
                self.assertEqual((reply.word(5), reply.word(7)), (0, INFECTED))
                [record] = wait_for(lambda: threat_names()[before:], "the threat record")
                self.assertIn((recorded or path).encode("utf-16-le"), record)
                if uid != 0:
                    self.assertNotIn(spoofed.encode("utf-16-le"), record)
                wait_for(lambda: "name=\"%s\"" % (recorded or path) in self.daemon.syslog(),
                         "the summ line of " + what)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    disklogs.BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
