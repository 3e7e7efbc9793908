#!/usr/bin/python3
"""Settings export and import through trov_daemon's commands: against the
real daemon in the root sandbox's daemon mode, then, once it is stopped,
through the engine inside the command's own process. Damaged and hostile
archives fail with the import's texts and change nothing outside the
daemon's temporary directory.

Usage: settings_archive_daemon_test.py --build-dir DIR [TEST...]"""

import glob
import gzip
import io
import json
import os
import re
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
NOBODY = 65534
VERBOSE = "plugins.webctl.verbose"
EXPORT, IMPORT = 25, 26
GUI = 0x200010F
BAD_FORMAT = "Cannot import settings: Bad format"
WRITE_ERROR = "Cannot import settings: Write error"


def rpc(method, member, value):
    return json.dumps({"method": method, "id": 3,
                       "params": {member: value, "major": 65538, "minor": 327680,
                                  "product": "trov_linux"}})


def as_nobody():
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def members(path):
    with tarfile.open(path, "r:gz") as archive:
        return {m.name: archive.extractfile(m).read() for m in archive.getmembers()}


def tar_gz(entries):
    """A gzip tar of (TarInfo fields, data) pairs."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for fields, data in entries:
            info = tarfile.TarInfo(fields.pop("name"))
            for key, value in fields.items():
                setattr(info, key, value)
            info.size = len(data or b"")
            archive.addfile(info, io.BytesIO(data) if data else None)
    return gzip.compress(raw.getvalue())


def daemon_command(daemon, *args, user=None):
    """(status, standard output, what was logged) of trov_daemon args."""
    start = len(running_daemon.syslog())
    done = subprocess.run([daemon.tree.daemon] + list(args), capture_output=True,
                          timeout=WAIT, preexec_fn=user)
    logged = done.stderr.decode(errors="replace") + running_daemon.syslog_settled(start)
    return done.returncode, done.stdout.decode(errors="replace"), logged


def leftovers():
    tmp = os.environ.get("TMPDIR", "/tmp")
    return glob.glob(tmp + "/trov_export.*") + glob.glob(tmp + "/trov_import.*")


class Archive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        cls.daemon.start()
        cls.daemon.wait_started()
        cls.work = tempfile.mkdtemp()
        os.chmod(cls.work, 0o1777)

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.process and cls.daemon.process.poll() is None:
            cls.daemon.stop()
        running_daemon.kill_leftovers()

    def command(self, *args, user=None):
        return daemon_command(self.daemon, *args, user=user)

    def verbose(self):
        status, out, logged = self.command("--json-rpc", rpc(
            "_CE.rpc_api.screen_values_get", "paths", [VERBOSE]))
        self.assertEqual(status, 0, logged)
        return json.loads(out)["result"][VERBOSE]

    def set_verbose(self, value):
        status, _, logged = self.command("--json-rpc", rpc(
            "_CE.rpc_api.screen_values_set", "values", {VERBOSE: value}))
        self.assertEqual(status, 0, logged)

    def path(self, name):
        path = os.path.join(self.work, name)
        if os.path.lexists(path):
            os.unlink(path)
        return path

    def round_trip(self, name):
        """Export, change, import: the value comes back."""
        self.set_verbose(5)
        archive = self.path(name)
        status, _, logged = self.command("--export-settings", archive)
        self.assertEqual(status, 0, logged)
        self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), 0o600)
        self.assertEqual(list(members(archive)), ["trov.xml"])
        self.set_verbose(9)
        status, _, logged = self.command("--import-settings", archive)
        self.assertEqual(status, 0, logged)
        self.assertEqual(self.verbose(), 5)
        # An existing file is never overwritten.
        status, _, logged = self.command("--export-settings", archive)
        self.assertEqual(status, 1)
        self.assertRegex(logged, re.compile("0x15100059", re.I))
        self.assertEqual(list(members(archive)), ["trov.xml"])
        self.assertEqual(leftovers(), [])

    def refused_imports(self):
        """Damaged and hostile archives: (name, data, text), each status 1
        with the text, the setting and everything outside unchanged."""
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside, exist_ok=True)
        secret = os.path.join(outside, "secret")
        with open(secret, "w") as f:
            f.write("TOP-SECRET-TEXT")
        os.chmod(secret, 0o600)
        settings = members(self.exported)["trov.xml"]
        plain = {"name": "trov.xml"}
        cases = [
            ("not gzip", b"just some text\n", BAD_FORMAT),
            ("gzip without tar", gzip.compress(b"x" * 2000), WRITE_ERROR),
            ("no trov.xml", tar_gz([({"name": "other.xml"}, settings)]), BAD_FORMAT),
            ("trov.xml a symbolic link",
             tar_gz([({"name": "trov.xml", "type": tarfile.SYMTYPE, "linkname": secret}, None)]),
             BAD_FORMAT),
            ("gui.cfg a symbolic link",
             tar_gz([(dict(plain), settings),
                     ({"name": "gui.cfg", "type": tarfile.SYMTYPE, "linkname": secret}, None)]),
             BAD_FORMAT),
            ("trov.xml a hard link",
             tar_gz([({"name": "trov.xml", "type": tarfile.LNKTYPE, "linkname": secret}, None)]),
             None),
            ("trov.xml a FIFO", tar_gz([({"name": "trov.xml", "type": tarfile.FIFOTYPE}, None)]),
             BAD_FORMAT),
            ("trov.xml a device",
             tar_gz([({"name": "trov.xml", "type": tarfile.CHRTYPE, "devmajor": 1,
                       "devminor": 3}, None)]), (BAD_FORMAT, WRITE_ERROR)),
            ("dot-dot member",
             tar_gz([({"name": "../../../../../.." + outside + "/dotdot"}, b"written")]), None),
            ("absolute member", tar_gz([({"name": outside + "/absolute"}, b"written")]), None),
            ("write through a link member",
             tar_gz([({"name": "d", "type": tarfile.SYMTYPE, "linkname": outside}, None),
                     ({"name": "d/through"}, b"written"), (dict(plain), settings)]), None),
            ("write through a relative link member",
             tar_gz([({"name": "r", "type": tarfile.SYMTYPE,
                       "linkname": "../../../../../.." + outside}, None),
                     ({"name": "r/relative"}, b"written"), (dict(plain), settings)]), None),
        ]
        self.set_verbose(7)
        for name, data, text in cases:
            with self.subTest(name):
                archive = self.path("hostile")
                with open(archive, "wb") as f:
                    f.write(data)
                status, out, logged = self.command("--import-settings", archive)
                if text is not None:
                    self.assertEqual(status, 1, logged)
                    texts = text if isinstance(text, tuple) else (text,)
                    self.assertTrue(any(t in logged for t in texts), logged)
                self.assertNotIn("TOP-SECRET-TEXT", out + logged)
                self.assertEqual(sorted(os.listdir(outside)), ["secret"])
                with open(secret) as f:
                    self.assertEqual(f.read(), "TOP-SECRET-TEXT")
                self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
                if status != 0:
                    self.assertEqual(self.verbose(), 7)
                self.set_verbose(7)
                self.assertEqual(leftovers(), [])

    def test_1_through_the_daemon(self):
        self.round_trip("daemon.tgz")
        Archive.exported = self.path("kept.tgz")
        self.assertEqual(self.command("--export-settings", self.exported)[0], 0)
        self.refused_imports()

    def test_2_gui_settings_travel_with_the_archive(self):
        blob = b"gui \x00\xff settings"
        archive = self.path("gui.tgz")
        with self.daemon.client() as client:
            client.connection_check(component=GUI, name="gui", timeout=WAIT)
            fd = os.open(archive, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            client.send(EXPORT, fd=fd, handle=4, component=GUI, strings={7: blob}, words={8: len(blob)})
            os.close(fd)
            reply = client.wait_for(EXPORT, WAIT)
            self.assertEqual(len(reply.data), 24, reply.data)
            self.assertEqual(sorted(members(archive)), ["gui.cfg", "trov.xml"])
            self.assertEqual(members(archive)["gui.cfg"], blob)
            fd = os.open(archive, os.O_RDONLY)
            client.send(IMPORT, fd=fd, handle=5, component=GUI, strings={6: "gui.tgz"})
            os.close(fd)
            reply = client.wait_for(IMPORT, WAIT)
            self.assertEqual((reply.word(6), reply.word(7), reply.word(9)), (0, 1, len(blob)))
            self.assertEqual(reply.data[reply.word(8):reply.word(8) + len(blob)], blob)
            # A blob longer than the message is refused before anything runs.
            long_archive = self.path("long.tgz")
            fd = os.open(long_archive, os.O_WRONLY | os.O_CREAT, 0o600)
            client.send(EXPORT, fd=fd, handle=6, component=GUI, strings={7: blob}, words={8: 0xFFFFFFFF})
            os.close(fd)
            reply = client.wait_for(EXPORT, WAIT)
            self.assertEqual(reply.word(5), 24)
            self.assertEqual(os.path.getsize(long_archive), 0)
        self.assertEqual(leftovers(), [])

    def test_3_a_client_without_rights_is_refused(self):
        self.set_verbose(3)
        archive = os.path.join(self.work, "nobody.tgz")
        with open(self.exported, "rb") as f, open(archive, "wb") as g:
            g.write(f.read())
        os.chmod(archive, 0o644)
        for args in (("--import-settings", archive),
                     ("--export-settings", os.path.join(self.work, "nobody-export.tgz"))):
            status, _, logged = self.command(*args, user=as_nobody)
            self.assertEqual(status, 1)
            self.assertRegex(logged, re.compile("0x1410000D", re.I))
        self.assertEqual(self.verbose(), 3)
        self.assertEqual(os.path.getsize(os.path.join(self.work, "nobody-export.tgz")), 0)

    def test_4_without_the_daemon_the_command_does_it_itself(self):
        self.daemon.stop()
        self.round_trip("local.tgz")
        self.refused_imports()
        # Only the store's own rights open it: another user ends with 69.
        self.set_verbose(4)
        archive = os.path.join(self.work, "nobody-local.tgz")
        with open(self.exported, "rb") as f, open(archive, "wb") as g:
            g.write(f.read())
        os.chmod(archive, 0o644)
        status, _, logged = self.command("--import-settings", archive, user=as_nobody)
        self.assertEqual(status, 69, logged)
        self.assertIn("Confeng", logged)
        self.assertEqual(self.verbose(), 4)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
