#!/usr/bin/python3
"""Paths that scan clients name, answered by the real trov_daemon of the
build tree in the root sandbox's daemon mode. The scanner keeps root's
rights, so a path from a client that is neither root nor privileged is
opened with that client's rights whatever its form, and nothing it could
not read is scanned for it: not through a relative path, nor through a
name that leads nowhere at one look and to root's file at the next.

Usage: peer_paths_daemon_test.py --build-dir DIR [TEST...]"""

import errno
import os
import pwd
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import client_as, NOBODY  # noqa: E402
from scan_request_daemon_test import ERRNO_CODES, PROFILE, TEST_STRING  # noqa: E402

BUILD_DIR = None
FILES = "/run/peer-paths"
SCAN = 4
ONDEMAND = 0x2000100
CLEAN, INFECTED = 200, 300
REFUSED = "refused"
RELATIVE_PATH_EVENT = "0x151000AB"
# The daemon's restricted user: someone other than the client without
# privileges (uid 65534).
CONFIGURED = "trovpaths"
RENAMED_LOOKUPS = 300


def relative(path):
    """path as a relative one that reaches it from any working directory."""
    return "../" * 20 + path.lstrip("/")


def ensure_account(name):
    """The uid of name, created inside the sandbox when missing."""
    try:
        return pwd.getpwnam(name).pw_uid
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", name], check=True)
        return pwd.getpwnam(name).pw_uid


def renaming_forever(uid, link, elsewhere):
    """A child running as uid that moves link away and back until killed."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(uid)
            os.setuid(uid)
            while True:
                os.rename(link, elsewhere)
                os.rename(elsewhere, link)
        finally:
            os._exit(1)
    return pid


class PeerPaths(running_daemon.DaemonTestCase):
    user = CONFIGURED

    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    @classmethod
    def setUpClass(cls):
        cls.configured = ensure_account(CONFIGURED)
        super().setUpClass()

    def setUp(self):
        os.makedirs(FILES, exist_ok=True)
        os.chmod(FILES, 0o755)
        self.addCleanup(shutil.rmtree, FILES, True)

    def file(self, name, mode, owner=0):
        path = os.path.join(FILES, name)
        with open(path, "wb") as f:
            f.write(TEST_STRING)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def folder(self, name, owner):
        path = os.path.join(FILES, name)
        os.mkdir(path, 0o755)
        os.chown(path, owner, owner)
        return path

    def assert_unchanged(self, path, mode):
        status = os.lstat(path)
        self.assertEqual((status.st_uid, status.st_mode & 0o7777), (0, mode))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), TEST_STRING)

    def client(self, uid):
        client = client_as(self.daemon, uid)
        self.addCleanup(client.close)
        client.connection_check(component=ONDEMAND, name="sci", timeout=WAIT)
        return client

    def scan(self, client, path, handle):
        """The verdict for path: its AV status, or REFUSED for an error
        reply, whose reason must be EACCES."""
        client.send(SCAN, handle=handle, component=ONDEMAND, name=PROFILE,
                    words={6: 0, 22: 0}, strings={7: path})
        reply = client.wait_for(SCAN, WAIT)
        self.assertEqual(reply.handle, handle)
        if reply.word(5) == 0:
            return reply.word(7)
        reason = "{Reason}=%d" % (ERRNO_CODES | errno.EACCES)
        self.assertIn(reason.encode("utf-16-le"), reply.data)
        return REFUSED

    def test_relative_paths_reach_what_their_client_may_read(self):
        secret = self.file("secret.txt", 0o600)
        roots = self.file("roots.txt", 0o600)
        readable = self.file("readable.txt", 0o644)
        configured_own = self.file("configured.txt", 0o600, owner=self.configured)
        missing = os.path.join(FILES, "missing.txt")
        cases = [
            # who, uid, path, verdict
            ("uid 65534, root's 0600 file", NOBODY, secret, REFUSED),
            ("uid 65534, a readable file", NOBODY, readable, INFECTED),
            ("uid 65534, a missing file", NOBODY, missing, CLEAN),
            ("root, its 0600 file", 0, roots, INFECTED),
            ("the configured user, its 0600 file", self.configured, configured_own, INFECTED),
            ("the configured user, root's 0600 file", self.configured, secret, REFUSED),
        ]
        for handle, (who, uid, path, verdict) in enumerate(cases, 1):
            with self.subTest(who):
                named = relative(path)
                self.assertEqual(self.scan(self.client(uid), named, handle), verdict)
                # A user without privileges is warned once a minute at most,
                # maybe of an earlier scan's name.
                if verdict == REFUSED or uid == NOBODY:
                    continue
                # An answered request warns of its relative path.
                wait_for(lambda: any(RELATIVE_PATH_EVENT in line and named in line
                                     for line in self.daemon.syslog().splitlines()),
                         "the relative path's event for " + who)
        self.assert_unchanged(secret, 0o600)

    def test_a_name_renamed_in_and_out_never_reaches_roots_file(self):
        secret = self.file("secret.txt", 0o600)
        own = self.folder("nobody", NOBODY)
        away = self.folder("nobody-away", NOBODY)
        link = os.path.join(own, "link")
        os.symlink(secret, link)
        os.lchown(link, NOBODY, NOBODY)
        renamer = renaming_forever(NOBODY, link, os.path.join(away, "link"))
        try:
            client = self.client(NOBODY)
            verdicts = [self.scan(client, path, handle)
                        for handle, path in enumerate([link, relative(link)] * (
                            RENAMED_LOOKUPS // 2), 1)]
        finally:
            os.kill(renamer, signal.SIGKILL)
            os.waitpid(renamer, 0)
        counts = {verdict: verdicts.count(verdict) for verdict in set(verdicts)}
        self.assertLessEqual(set(verdicts), {REFUSED, CLEAN}, counts)
        self.assert_unchanged(secret, 0o600)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
