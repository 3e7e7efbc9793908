#!/usr/bin/python3
"""What nothing may throw away and what every open clears, as one table
against the real trov_daemon of the build tree in the root sandbox's daemon
mode, updating from the loopback nginx of update_server.py:

- a cut install whose undo cannot finish (the engine renamed in, the
  archives not, their staged copy gone, the kept old files and the
  journal's copy on a file system other than the full module folder): a
  clean run, an ordinary run and the clearing of the update files are each
  refused with their reason and leave the kept files and the journal as
  they were; with room back a start puts the old set back whole;
- the last good generation cut beside a removed settings file: the start
  runs on the defaults and the cut generation's bytes stay in the file its
  line names;
- an unlisted backup copy, a cut write of the snapshot database and a cut
  version-file download beside a real snapshot: the next open of the
  update client removes each once with a line and keeps every listed copy;
- the appliance started, and its scanner restarted, while uid 65534 holds
  a lock on the module folder: the new scanner answers root's ping within
  30 s.

Usage: journal_kept_daemon_test.py --build-dir DIR [TEST...]"""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
import zlib
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import feature_daemon_test  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import update_runs_daemon_test  # noqa: E402
import update_server  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from start_settles_daemon_test import fill, read, write  # noqa: E402
from update_runs_daemon_test import CLI, FAILED, FINISHED, GUI, Listener  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
MODULES = install_tree.MODULES
DATA = os.path.join(MODULES, "data")
UPDATE_FILES = os.path.join(DATA, "updfiles")
KEPT = os.path.join(UPDATE_FILES, "oldfiles")
BACKUP = os.path.join(DATA, "backup")
JOURNAL = ".install-journal"
STORE = os.path.join(install_tree.CONFIG, "confeng.json")
GENERATION = STORE + ".last-good"
GENERATION_KEPT = "confeng.json.last-good.damaged."
KEY = running_daemon.SCACHE_SETTINGS["hmac_key"]
# The engine's and the archives' module files.
SET = ("zm001_64.dat", "zm002_64.dat")
PARKED = "/run/journal-kept-modules"
NOBODY = 65534
CLEAR_FILES = 24
REFUSED = 0x1510007B
# What the issue gives a new scanner under a held lock.
PING_WITHIN = 30
HOLD_FOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)
"""


def module_set():
    return {name: read(os.path.join(MODULES, name)) for name in SET}


def journal_line(name, new, old):
    """One entry of the install journal: the final name, its staged copy,
    the new contents' size and CRC-32, and the old ones' with the kept copy."""
    return "%s\t.upd-%s\t%d\t%d\t1\t%d\t%d\t%s\n" % (
        name, name, len(new), zlib.crc32(new), len(old), zlib.crc32(old),
        os.path.join(KEPT, name))


def folder_bytes(folder):
    return {name: read(os.path.join(folder, name)) for name in sorted(os.listdir(folder))
            if os.path.isfile(os.path.join(folder, name))}


def mount_tmpfs(folder, size, test):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "journal-kept",
                    folder], check=True)
    test.addCleanup(subprocess.run, ["umount", "-l", folder])


class JournalKept(unittest.TestCase):
    """Each row installs anew with the engine at build 100 and the archives
    at 50, then plants its state."""

    @classmethod
    def setUpClass(cls):
        if not update_server.available(BUILD_DIR):
            raise unittest.SkipTest("the build made no signed test update tree")
        cls.server = update_server.UpdateServer(BUILD_DIR)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        running_daemon.kill_leftovers()
        cls.server.stop()

    def daemon(self):
        daemon = running_daemon.RunningDaemon(BUILD_DIR, settings=self.server.settings())
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.install()
        for name in SET:
            shutil.copy(os.path.join(update_server.tree_dir(BUILD_DIR), "modules", name), MODULES)
        return daemon

    def start(self, daemon, agent="scache"):
        mark = len(running_daemon.syslog())
        daemon.start()
        daemon.wait_started(agent=agent)
        return mark

    def stop(self, daemon):
        self.assertEqual(daemon.stop(), 0)

    def root(self, daemon, component=CLI):
        client = daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=component, name="journal_kept", timeout=WAIT)
        return client

    def run_update(self, daemon, clean=False):
        """One update run -> the run's ends as the GUI client saw them."""
        gui = Listener(self.root(daemon, GUI))
        self.root(daemon).send(5, handle=5, component=CLI,
                               words={6: 0, 8: 1 if clean else 0, 9: 0})
        gui.until(Listener.idle, "the end of the run")
        return gui.ends()

    def lines(self, mark, text):
        return [line for line in running_daemon.syslog_settled(mark).splitlines()
                if text in line]

    # Row: a failed undo kept through every route that would clear it.
    def failed_undo_kept(self):
        daemon = self.daemon()
        old = module_set()
        # A run installs the served set: real module files of newer builds.
        self.start(daemon)
        self.assertEqual(self.run_update(daemon), [FINISHED])
        new = module_set()
        self.stop(daemon)
        self.assertTrue(all(new[name] != old[name] for name in SET))
        # The engine renamed in, the archives not yet, their staged copy
        # gone; both old files kept on a file system of their own beside
        # the journal's copy, the module folder full.
        shutil.rmtree(PARKED, ignore_errors=True)
        shutil.copytree(MODULES, PARKED, symlinks=True)
        used = sum(os.lstat(os.path.join(d, f)).st_size
                   for d, _, files in os.walk(PARKED) for f in files)
        mount_tmpfs(MODULES, used + (8 << 20), self)
        shutil.copytree(PARKED, MODULES, symlinks=True, dirs_exist_ok=True)
        shutil.rmtree(PARKED)
        shutil.rmtree(KEPT, ignore_errors=True)
        os.makedirs(KEPT)
        mount_tmpfs(KEPT, 8 << 20, self)
        journal = ("module-set-journal 1\n" + "".join(
            journal_line(name, new[name], old[name]) for name in SET)).encode()
        for name in SET:
            write(os.path.join(KEPT, name), old[name], 0o600)
        write(os.path.join(KEPT, JOURNAL), journal, 0o600)
        write(os.path.join(MODULES, SET[0]), new[SET[0]])
        write(os.path.join(MODULES, SET[1]), old[SET[1]])
        write(os.path.join(MODULES, JOURNAL), journal, 0o600)
        fill(MODULES)
        kept = folder_bytes(KEPT)

        def unchanged():
            self.assertEqual(folder_bytes(KEPT), kept)
            self.assertEqual(read(os.path.join(MODULES, JOURNAL)), journal)

        started = self.start(daemon)
        wait_for(lambda: self.lines(started, "the old module file is not back yet"),
                 "the start's line of the undo left open")
        unchanged()
        root = self.root(daemon)
        routes = (("a run with the caches cleared", lambda: self.run_update(daemon, clean=True),
                   "Update run with the caches cleared refused"),
                  ("an ordinary run", lambda: self.run_update(daemon), "Update run refused"),
                  ("the clearing of the update files", lambda: self.clear_files(root),
                   "Update files not cleared"))
        for what, route, reason in routes:
            with self.subTest(what):
                mark = len(running_daemon.syslog())
                self.assertEqual(route(), [FAILED])
                unchanged()
                # The event goes through the scanner's event queue: it may
                # reach the log after the reply.
                [line] = wait_for(lambda: self.lines(mark, reason), reason)
                self.assertIn("the old module file is not back yet", line)
                self.assertIn(os.path.join(KEPT, SET[0]), line)
        self.assertEqual(self.lines(started, "the old module file is lost"), [])
        self.stop(daemon)

        for name in ("filler", "filler-small"):
            os.unlink(os.path.join(MODULES, name))
        self.start(daemon)
        self.assertEqual(module_set(), old)
        self.assertFalse(os.path.exists(os.path.join(MODULES, JOURNAL)))
        self.assertFalse(os.path.exists(os.path.join(KEPT, JOURNAL)))
        self.stop(daemon)

    def clear_files(self, client):
        """Request 24 -> [FAILED] when refused, [FINISHED] when answered."""
        client.send(CLEAR_FILES, handle=CLEAR_FILES, component=CLI)
        reply = client.wait_for(CLEAR_FILES, WAIT)
        return [FAILED if feature_daemon_test.error_event(reply) == REFUSED else FINISHED]

    # Row: the last good generation cut beside a removed settings file.
    def cut_generation(self):
        daemon = self.daemon()
        self.start(daemon)
        self.stop(daemon)
        whole = read(GENERATION)
        self.assertIn(KEY.encode(), whole)
        cut = whole[:-16]
        write(GENERATION, cut, 0o600)
        os.unlink(STORE)

        mark = self.start(daemon, agent=None)
        wait_for(lambda: self.lines(mark, STORE + " is missing"), "the line of the missing file")
        self.stop(daemon)
        [line] = self.lines(mark, STORE + " is missing")
        self.assertIn("going on from the defaults", line)
        [kept] = [name for name in os.listdir(install_tree.CONFIG)
                  if name.startswith(GENERATION_KEPT)]
        self.assertIn(os.path.join(install_tree.CONFIG, kept), line)
        self.assertEqual(read(os.path.join(install_tree.CONFIG, kept)), cut)
        self.assertNotIn(KEY.encode(), read(STORE))

    # Row: what a crash leaves beside a real snapshot.
    def leftovers_beside_a_snapshot(self):
        daemon = self.daemon()
        self.start(daemon)
        self.assertEqual(self.run_update(daemon), [FINISHED])
        database = ElementTree.parse(os.path.join(BACKUP, "db.xml")).getroot()
        listed = [module.get("FILE") for module in database.iter("MODULE")]
        self.assertTrue(listed)
        planted = {os.path.join(BACKUP, "zm001_64-90.dat.bak"): b"a copy no snapshot lists",
                   os.path.join(BACKUP, "db.xml.Ab12Cd"): b"<BACKUP VERSION=",
                   os.path.join(UPDATE_FILES, "upd00A7.ver"): b"[a cut version file"}
        for path, data in planted.items():
            write(path, data, 0o600)
        mark = len(running_daemon.syslog())
        self.run_update(daemon)
        for path in planted:
            self.assertFalse(os.path.exists(path), path)
            self.assertEqual(len(wait_for(lambda: self.lines(mark, path), path)), 1, path)
        for name in listed:
            self.assertTrue(os.path.exists(os.path.join(BACKUP, name)), name)
        self.stop(daemon)

    def hold_module_folder(self):
        """uid 65534 locks the module folder until the row ends."""
        holder = subprocess.Popen([sys.executable, "-c", HOLD_FOLDER, MODULES], user=NOBODY,
                                  group=NOBODY, stdout=subprocess.PIPE)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"held\n")

    def ping_within(self, daemon, seconds, old_scanner=None):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            scanner = daemon.scanner_pid()
            if (scanner and scanner != old_scanner and daemon.started_here(scanner)
                    and daemon.answers_ping()):
                return
            time.sleep(0.1)
        self.fail("no new scanner answered within %d s; launch log ends %s"
                  % (seconds, running_daemon.launch_lines()[-6:]))

    # Row: the appliance started while a user locks the module folder.
    def start_under_a_held_folder(self):
        daemon = self.daemon()
        self.hold_module_folder()
        daemon.start()
        self.ping_within(daemon, PING_WITHIN)
        self.stop(daemon)

    # Row: the scanner restarted while a user locks the module folder.
    def restart_under_a_held_folder(self):
        daemon = self.daemon()
        self.start(daemon)
        self.hold_module_folder()
        scanner = daemon.scanner_pid()
        os.kill(scanner, signal.SIGKILL)
        self.ping_within(daemon, PING_WITHIN, old_scanner=scanner)
        self.stop(daemon)

    def test_kept_files_stay_and_leftovers_go(self):
        rows = [("a failed undo kept through a clean run, a run and request 24",
                 self.failed_undo_kept),
                ("the cut generation beside a removed settings file", self.cut_generation),
                ("an unlisted copy and cut writes beside a real snapshot",
                 self.leftovers_beside_a_snapshot),
                ("the appliance started while uid 65534 locks the module folder",
                 self.start_under_a_held_folder),
                ("the scanner restarted while uid 65534 locks the module folder",
                 self.restart_under_a_held_folder)]
        for what, row in rows:
            with self.subTest(what):
                try:
                    row()
                finally:
                    self.doCleanups()


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    update_runs_daemon_test.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
