#!/usr/bin/python3
"""What a start makes of stored state that a crash, a full disk or a hand
left, as one table against the real trov_daemon of the build tree in the
root sandbox's daemon mode:

- a module install cut after its first rename, the staged copy of the other
  module gone, both old files kept and the module folder full: the start
  leaves the old set or the new set, and with room given back another start
  leaves one of them and no journal;
- the settings file removed beside its last good generation: the start runs
  on the generation (the scan-cache key imported through the program and a
  value written through it are in force and in both files), one error line;
- the settings file edited by hand to a value the settings check refuses:
  the start runs on the generation before the edit, which stays as it was.

Usage: start_settles_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import shutil
import subprocess
import sys
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import update_server  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from settings_archive_daemon_test import daemon_command, rpc  # noqa: E402

BUILD_DIR = None
STORE = os.path.join(install_tree.CONFIG, "confeng.json")
GENERATION = STORE + ".last-good"
VERBOSE = "plugins.proxy.verbose"
KEY = running_daemon.SCACHE_SETTINGS["hmac_key"]
MODULES = install_tree.MODULES
KEPT = os.path.join(MODULES, "data", "updfiles", "oldfiles")
JOURNAL = os.path.join(MODULES, ".install-journal")
# The engine's and the archives' module files.
SET = ("zm001_64.dat", "zm002_64.dat")
PARKED = "/run/start-settles-modules"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def stored(path):
    return json.loads(read(path))


def module_set():
    return {name: read(os.path.join(MODULES, name)) for name in SET}


def journal_line(name, new, old):
    """One entry of the install journal: the final name, its staged copy,
    the new contents' size and CRC-32, and the old ones' with the kept copy."""
    return "%s\t.upd-%s\t%d\t%d\t1\t%d\t%d\t%s\n" % (
        name, name, len(new), zlib.crc32(new), len(old), zlib.crc32(old),
        os.path.join(KEPT, name))


def fill(folder):
    """Writes files into folder until its file system has no room left."""
    for name, block in (("filler", 1 << 16), ("filler-small", 512)):
        fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * block) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)


class StartSettles(unittest.TestCase):
    """Each row installs anew, plants its state with the daemon down, starts
    and checks what the start left."""

    def daemon(self):
        daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.install()
        return daemon

    def start(self, daemon, agent="scache"):
        mark = len(running_daemon.syslog())
        daemon.start()
        daemon.wait_started(agent=agent)
        return mark

    def stop(self, daemon):
        self.assertEqual(daemon.stop(), 0)

    def verbose(self, daemon):
        status, out, logged = daemon_command(daemon, "--json-rpc", rpc(
            "_CE.rpc_api.screen_values_get", "paths", [VERBOSE]))
        self.assertEqual(status, 0, logged)
        return json.loads(out)["result"][VERBOSE]

    def set_verbose(self, daemon, value):
        status, _, logged = daemon_command(daemon, "--json-rpc", rpc(
            "_CE.rpc_api.screen_values_set", "values", {VERBOSE: value}))
        self.assertEqual(status, 0, logged)

    def lines(self, mark, text):
        return [line for line in running_daemon.syslog()[mark:].splitlines() if text in line]

    # Row: a cut install on a full module folder.
    def cut_install_on_a_full_folder(self):
        if not update_server.available(BUILD_DIR):
            self.skipTest("the build made no signed test update tree")
        daemon = self.daemon()
        for name in SET:
            shutil.copy(os.path.join(update_server.tree_dir(BUILD_DIR), "modules", name), MODULES)
        old = module_set()
        new = {name: data + b" and a newer build" for name, data in old.items()}
        # The engine renamed in, the archives not yet, their staged copy gone;
        # both old files kept and the journal naming the set.
        os.makedirs(KEPT, exist_ok=True)
        for name in SET:
            write(os.path.join(KEPT, name), old[name], 0o600)
        write(os.path.join(MODULES, SET[0]), new[SET[0]])
        write(JOURNAL, ("module-set-journal 1\n" + "".join(
            journal_line(name, new[name], old[name]) for name in SET)).encode(), 0o600)
        # The module folder on a file system of its own, filled to the last
        # block.
        shutil.rmtree(PARKED, ignore_errors=True)
        shutil.copytree(MODULES, PARKED, symlinks=True)
        used = sum(os.lstat(os.path.join(d, f)).st_size
                   for d, _, files in os.walk(PARKED) for f in files)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % (used + (8 << 20)),
                        "start-settles", MODULES], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", MODULES])
        self.addCleanup(running_daemon.kill_leftovers)
        shutil.copytree(PARKED, MODULES, symlinks=True, dirs_exist_ok=True)
        shutil.rmtree(PARKED)
        fill(MODULES)

        def whole(files):
            changed = {name for name in SET if files[name] != old[name]}
            self.assertIn(changed, (set(), set(SET)), "a mixed module set")

        mark = self.start(daemon)
        whole(module_set())
        self.assertEqual(self.lines(mark, "the old module file is lost"), [])
        self.stop(daemon)
        for name in ("filler", "filler-small"):
            os.unlink(os.path.join(MODULES, name))
        self.start(daemon)
        whole(module_set())
        self.assertFalse(os.path.exists(JOURNAL))
        self.assertEqual([n for n in os.listdir(MODULES) if n.startswith(".upd-")], [])
        self.stop(daemon)

    # Row: the settings file removed beside its last good generation.
    def settings_file_removed(self):
        daemon = self.daemon()
        self.start(daemon)
        self.set_verbose(daemon, 6)
        self.stop(daemon)
        os.unlink(STORE)

        mark = self.start(daemon)
        self.assertEqual(self.verbose(daemon), 6)
        wait_for(lambda: self.lines(mark, STORE + " is missing"), "the line of the missing file")
        self.stop(daemon)
        [line] = self.lines(mark, STORE)
        self.assertIn(GENERATION, line)
        for path in (STORE, GENERATION):
            tree = stored(path)
            self.assertEqual(tree["plugins"]["scache"]["hmac_key"], KEY, path)
            self.assertEqual(tree["plugins"]["proxy"]["verbose"], 6, path)

    # Row: the settings file edited by hand to a value the check refuses.
    def settings_file_refused(self):
        daemon = self.daemon()
        self.start(daemon)
        self.set_verbose(daemon, 4)
        self.stop(daemon)
        generation = stored(GENERATION)
        tree = stored(STORE)
        tree["plugins"]["proxy"]["verbose"] = "loud"
        write(STORE, json.dumps(tree, indent=1).encode(), 0o600)

        mark = self.start(daemon)
        self.assertEqual(self.verbose(daemon), 4)
        wait_for(lambda: self.lines(mark, STORE + " is damaged"), "the line of the refused file")
        self.stop(daemon)
        [line] = self.lines(mark, STORE)
        self.assertIn("settings check refuses", line)
        # The edited subtree as it was before (the daemon's own state in
        # other parts moves on with each start), the refused value nowhere.
        self.assertEqual(stored(GENERATION)["plugins"]["proxy"], generation["plugins"]["proxy"])
        self.assertNotIn(b"\"loud\"", read(GENERATION))
        self.assertEqual(stored(STORE)["plugins"]["proxy"]["verbose"], 4)

    def test_the_start_leaves_old_or_new_state_whole(self):
        rows = [("a cut install on a full module folder", self.cut_install_on_a_full_folder),
                ("the settings file removed beside its generation", self.settings_file_removed),
                ("the settings file edited by hand to a refused value",
                 self.settings_file_refused)]
        for what, row in rows:
            with self.subTest(what):
                try:
                    row()
                finally:
                    self.doCleanups()


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
