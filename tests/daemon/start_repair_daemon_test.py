#!/usr/bin/python3
"""What the start makes of damaged or cut stored state, against the real
trov_daemon of the build tree in the root sandbox's daemon mode.

A settings file emptied or cut in half while the appliance was down: the
appliance starts on the last good generation (the value set through the
running daemon before is in force), with one error line naming the damaged
file, where it was kept and the generation; the damaged bytes are kept
aside with mode 0600 and the settings file reads again. Without a good
generation it starts on the defaults with the same line. The temporaries
that cut settings writes and cut quarantine adds leave are gone once the
appliance serves; the objects beside them stay.

Usage: start_repair_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from settings_archive_daemon_test import daemon_command, rpc  # noqa: E402

BUILD_DIR = None
STORE = os.path.join(install_tree.CONFIG, "confeng.json")
GENERATION = STORE + ".last-good"
DAMAGED_PREFIX = "confeng.json.damaged."
QUARANTINE = install_tree.CACHE + "/quarantine"
VERBOSE = "plugins.proxy.verbose"
DEFAULT_VERBOSE = 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def kept_aside():
    return sorted(name for name in os.listdir(install_tree.CONFIG)
                  if name.startswith(DAMAGED_PREFIX))


def clear_kept():
    for name in kept_aside():
        os.unlink(os.path.join(install_tree.CONFIG, name))


class RepairTestCase(unittest.TestCase):
    """One installation per class; each test starts and stops the daemon."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        try:
            cls.daemon.install()
        except BaseException:
            running_daemon.kill_leftovers()
            raise

    @classmethod
    def tearDownClass(cls):
        running_daemon.kill_leftovers()

    def setUp(self):
        clear_kept()

    def start(self, agent="scache"):
        self.daemon.start()
        self.addCleanup(self.stop_if_running)
        self.daemon.wait_started(agent=agent)

    def stop_if_running(self):
        if self.daemon.process and self.daemon.process.poll() is None:
            self.daemon.stop()

    def stop(self):
        self.assertEqual(self.daemon.stop(), 0)

    def verbose(self):
        status, out, logged = daemon_command(self.daemon, "--json-rpc", rpc(
            "_CE.rpc_api.screen_values_get", "paths", [VERBOSE]))
        self.assertEqual(status, 0, logged)
        return json.loads(out)["result"][VERBOSE]

    def set_verbose(self, value):
        status, _, logged = daemon_command(self.daemon, "--json-rpc", rpc(
            "_CE.rpc_api.screen_values_set", "values", {VERBOSE: value}))
        self.assertEqual(status, 0, logged)

    def damage_lines(self):
        """The error lines of this start that name the damaged file."""
        return [line for line in self.daemon.syslog().splitlines()
                if STORE + " is damaged" in line]

    def assert_repaired(self, damaged, went_on_from):
        """One line names the file, the copy kept aside and what the start
        went on from; the copy holds the damaged bytes, for root alone; the
        file reads again."""
        [line] = wait_for(self.damage_lines, "the line naming the damaged settings file")
        [aside] = kept_aside()
        aside = os.path.join(install_tree.CONFIG, aside)
        self.assertIn(aside, line)
        self.assertIn(GENERATION, line)
        self.assertIn(went_on_from, line)
        self.assertEqual(read(aside), damaged)
        st = os.stat(aside)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 0))
        self.assertIsInstance(json.loads(read(STORE)), dict)


class DamagedSettings(RepairTestCase):
    def test_the_start_goes_on_from_the_last_good_generation(self):
        damages = [("emptied", lambda good: b""),
                   ("cut in half", lambda good: good[:len(good) // 2])]
        for value, (damage, damaged_form) in enumerate(damages, start=3):
            with self.subTest(damage):
                clear_kept()
                self.start()
                self.set_verbose(value)
                self.stop()
                damaged = damaged_form(read(STORE))
                write(STORE, damaged)

                self.start()
                self.assertEqual(self.verbose(), value)
                self.assert_repaired(damaged, "last good generation")
                self.stop()
                # The next start has nothing to repair.
                self.start()
                self.assertEqual(self.damage_lines(), [])
                self.assertEqual(self.verbose(), value)
                self.stop()


class NoGoodGeneration(RepairTestCase):
    def test_the_start_goes_on_from_the_defaults(self):
        self.start()
        self.set_verbose(5)
        self.stop()
        os.unlink(GENERATION)
        damaged = read(STORE)[:100]
        write(STORE, damaged)

        # The defaults start no scan-cache agent.
        self.start(agent=None)
        self.assertEqual(self.verbose(), DEFAULT_VERBOSE)
        self.assert_repaired(damaged, "defaults")


class CutWrites(RepairTestCase):
    def test_what_cut_writes_left_is_removed_at_start(self):
        self.start()
        self.stop()
        secret = b'{"daemon": {"settings": {"update": {"password": "secret"}}}}'
        settings_left = [".confeng.json.%d.0" % (os.getpid() + 100000), ".confeng.json.7.3",
                         ".confeng.json.last-good.4242.1"]
        for name in settings_left:
            write(os.path.join(install_tree.CONFIG, name), secret, 0o600)
        cut = "00ab12cd34ef5678.qobj.new"
        quarantine_left = [cut, "nobody/" + cut, "564d0001-0000-0000-0000-00000000000a/" + cut]
        stored = ["00ab12cd34ef5678.qobj", "nobody/0000000000000001.qobj"]
        for name in quarantine_left + stored:
            path = os.path.join(QUARANTINE, name)
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            write(path, b"bytes", 0o600)

        self.start()
        for name in settings_left:
            self.assertFalse(os.path.lexists(os.path.join(install_tree.CONFIG, name)), name)
        for name in quarantine_left:
            self.assertFalse(os.path.lexists(os.path.join(QUARANTINE, name)), name)
        for name in stored:
            self.assertTrue(os.path.exists(os.path.join(QUARANTINE, name)), name)
        self.assertEqual(self.damage_lines(), [])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
