#!/usr/bin/python3
"""What root's start, its commands and its update runs do with names the
restricted user planted while an earlier installation let it write the
trees (the real trov_daemon of the build tree in the root sandbox's daemon
mode, "nobody" as the restricted user):

- the on-access helper's name a link to a root program outside the
  installation: the program keeps its owner, group and mode, and an event
  names the helper;
- the settings lock a second name of the user's own file, which the user
  keeps locked: the start completes, and the lock is root's own file;
- the report folder's "reports" a link to a folder of root's: report-clear
  deletes nothing there;
- a lock file at the update lock's old name in /tmp, made by uid 65534: an
  update run ends as it does without it;
- a chain of folders 2 000 deep in a handed-over tree: the start completes
  and takes it all back.

Usage: planted_names_daemon_test.py --build-dir DIR [TEST...]"""

import os
import shutil
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import log_folders_daemon_test  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import update_runs_daemon_test  # noqa: E402
from log_folders_daemon_test import (  # noqa: E402
    NOBODY, as_nobody, hand_trees_to_nobody, locked_by_nobody)

BUILD_DIR = None
WAIT = running_daemon.WAIT
ONACCESS_HELPER = install_tree.LIB + "/trov_sci"
SETTINGS_LOCK = install_tree.CONFIG + "/confeng.json.lock"
RUN_FOLDER = "/var/opt/zorv/trov/run"
OLD_UPDATE_LOCK = "/tmp/trov_update.lock"
USER_REPORT = "/run/report-of-nobody"
CHAIN_DEPTH = 2000


def identity(path):
    st = os.lstat(path)
    return (st.st_ino, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_nlink)


def files_under(top):
    """Every entry under top with its identity."""
    seen = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            seen[path] = identity(path)
    return seen


class HandedOver(unittest.TestCase):
    """A fresh installation whose trees, the program folder among them,
    an earlier build had handed to the restricted user."""

    product = "TROVT"
    settings = None

    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product=self.product,
                                                   settings=self.settings)
        self.daemon.install()
        hand_trees_to_nobody()
        os.chown(install_tree.LIB, NOBODY.pw_uid, NOBODY.pw_gid)

    def outside_folder(self, top):
        """A folder of root's outside the installation, on top's file
        system, that the user may enter."""
        path = os.path.join(top, "outside")
        os.makedirs(path, exist_ok=True)
        os.chmod(path, 0o755)
        return path


class OnAccessHelperLink(HandedOver):
    """The on-access test product, whose start prepares the helper."""

    product = "TROVX"

    def test_the_on_access_helper_planted_as_a_link_changes_nothing_it_leads_to(self):
        program = os.path.join(self.outside_folder("/opt/zorv"), "root-program")
        shutil.copy("/usr/bin/true", program)
        os.chmod(program, 0o755)
        before = identity(program)

        def plant():
            os.unlink(ONACCESS_HELPER)
            os.symlink(program, ONACCESS_HELPER)
        as_nobody(plant)
        self.daemon.start()
        self.daemon.wait_started()
        self.assertEqual(identity(program), before)
        self.assertTrue(os.path.islink(ONACCESS_HELPER))
        self.assertIn(ONACCESS_HELPER, self.daemon.syslog())
        self.assertEqual(self.daemon.stop(), 0)


class PlantedNames(HandedOver):

    def test_a_settings_lock_the_user_holds_does_not_hold_the_start(self):
        own = os.path.join(self.outside_folder("/etc/opt/zorv"), "nobody-lock")
        os.chown(os.path.dirname(own), NOBODY.pw_uid, NOBODY.pw_gid)

        def plant_second_name():
            fd = os.open(own, os.O_RDWR | os.O_CREAT, 0o644)
            os.write(fd, b"nobody's own")
            if os.path.lexists(SETTINGS_LOCK):
                os.unlink(SETTINGS_LOCK)
            os.link(own, SETTINGS_LOCK)
            return fd

        with locked_by_nobody(plant_second_name):
            before = identity(own)
            self.daemon.start()
            self.daemon.wait_started()
            st = os.lstat(SETTINGS_LOCK)
            self.assertEqual((stat.S_ISREG(st.st_mode), st.st_uid, st.st_nlink), (True, 0, 1))
            self.assertEqual(identity(own)[:4], before[:4])
            with open(own, "rb") as f:
                self.assertEqual(f.read(), b"nobody's own")
            self.assertEqual(self.daemon.stop(), 0)

    def test_a_chain_of_folders_deeper_than_the_descriptors_does_not_end_the_start(self):
        top = os.path.join(install_tree.CACHE, "chain")
        # rm walks a chain this deep without a descriptor per level.
        self.addCleanup(subprocess.run, ["rm", "-rf", top], check=True)

        def plant():
            os.mkdir(top)
            fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
            for _ in range(CHAIN_DEPTH):
                os.mkdir("d", dir_fd=fd)
                below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = below
            os.close(fd)
        as_nobody(plant)
        self.daemon.start()
        self.daemon.wait_started()
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        for level in range(CHAIN_DEPTH + 1):
            st = os.fstat(fd)
            self.assertEqual((st.st_uid, st.st_mode & 0o022), (0, 0), "level %d" % level)
            if level < CHAIN_DEPTH:
                below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = below
        os.close(fd)
        self.assertEqual(self.daemon.stop(), 0)


class ReportsLink(HandedOver):
    """The report folder the user's, its "reports" a link to a folder of
    root's that holds an old day file and an empty folder."""

    settings = {"daemon.settings.report.enabled": True,
                "daemon.settings.report.path": USER_REPORT,
                "daemon.settings.report.lifetime": 7,
                "daemon.settings.report.domains": ["example.com"]}

    def test_report_clear_deletes_nothing_a_planted_link_leads_to(self):
        target = self.outside_folder("/run")
        with open(os.path.join(target, "1.dat"), "wb") as f:
            f.write(b"root's")
        os.makedirs(os.path.join(target, "empty"), exist_ok=True)
        os.makedirs(USER_REPORT, exist_ok=True)
        os.chown(USER_REPORT, NOBODY.pw_uid, NOBODY.pw_gid)
        as_nobody(lambda: os.symlink(target, os.path.join(USER_REPORT, "reports")))
        before = files_under(target)
        # The first start takes the trees back; until then the settings,
        # the user's, are not read as root's.
        self.daemon.start()
        self.daemon.wait_started()
        self.assertEqual(self.daemon.stop(), 0)
        mark = len(running_daemon.syslog())
        subprocess.run([self.daemon.tree.daemon, "--report-clear"], capture_output=True,
                       timeout=WAIT, env=self.daemon.environment(False))
        self.assertEqual(files_under(target), before)
        self.assertIn(os.path.join(USER_REPORT, "reports"), running_daemon.syslog_settled(mark))


class OldUpdateLockName(update_runs_daemon_test.UpdateDaemon):
    """A file at the update lock's old name in /tmp, made by uid 65534
    before the daemon started."""

    @classmethod
    def setUpClass(cls):
        with open(OLD_UPDATE_LOCK, "wb"):
            pass
        os.chown(OLD_UPDATE_LOCK, 65534, 65534)
        super().setUpClass()

    def test_an_update_run_ends_as_without_it(self):
        gui = self.listener(update_runs_daemon_test.GUI)
        self.update(self.client())
        gui.until(update_runs_daemon_test.Listener.idle, "the idle marker")
        phases = gui.phases()
        self.assertEqual((phases[0], phases[-1]),
                         (update_runs_daemon_test.STARTED, update_runs_daemon_test.FINISHED),
                         phases)
        st = os.lstat(RUN_FOLDER)
        self.assertEqual((stat.S_ISDIR(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode)),
                         (True, 0, 0o755))
        self.assertEqual(os.lstat(OLD_UPDATE_LOCK).st_uid, 65534)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    log_folders_daemon_test.set_build_dir(path)
    update_runs_daemon_test.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
