#!/usr/bin/python3
"""Who owns the installation's folders, and what the scanner, which keeps
root's rights, does with files another user plants where it writes: the
real trov_daemon of the build tree (the test product TROVT, our scanner
module, "nobody" as the restricted user) in the root sandbox's daemon mode.

- Over a tree an earlier installation had handed to the restricted user,
  the daemon comes up, and on the running daemon and after a restart no
  folder that holds a file of root's can be written by another user, who
  can no longer put a link in place of the settings file.
- A FIFO, a symbolic link and a hard link the restricted user puts at a
  plain-log path and at the next scan log's path: detections and scan
  sessions go on answering, an event names the refused file, and nothing
  outside the folder changes owner or content.

Usage: log_folders_daemon_test.py --build-dir DIR [TEST...]"""

import glob
import os
import pwd
import socket
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from disklogs_daemon_test import TEST_STRING, scan, scan_in_a_session  # noqa: E402
import disklogs_daemon_test  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
NOBODY = pwd.getpwnam("nobody")
INFECTED = 300
# The installation's trees: the program and data directories, settings, logs.
INSTALL_ROOTS = ("/opt/zorv", "/etc/opt/zorv", "/var/opt/zorv", install_tree.LOGS)
# A plain-log folder the settings put where the restricted user can write.
USER_PLAIN = "/run/plain-of-nobody"
# Files of root's and of the restricted user's outside the folders, one set
# on each file system a planted hard link may reach from.
OUTSIDES = ("/run/outside", "/var/opt/zorv/outside")
SETTINGS_FILE = install_tree.CONFIG + "/confeng.json"


def as_nobody(action):
    """Runs action() in a child switched to the restricted user."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setgid(NOBODY.pw_gid)
            os.setuid(NOBODY.pw_uid)
            action()
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise AssertionError("the restricted user's action failed")


def writable_by_another_user(st):
    others = st.st_mode & stat.S_IWOTH
    group = st.st_mode & stat.S_IWGRP and st.st_gid != 0
    return st.st_uid != 0 or bool(others or group)


def folders_open_to_others():
    """Folders of the installation that hold a file of root's and that a
    user other than root can write."""
    found = []
    for top in INSTALL_ROOTS:
        for folder, dirs, files in os.walk(top):
            names = [os.path.join(folder, name) for name in dirs + files]
            if any(os.lstat(name).st_uid == 0 for name in names) and \
                    writable_by_another_user(os.lstat(folder)):
                found.append(folder)
    return found


def snapshot(top):
    """Owner, mode and content of everything under top."""
    seen = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            seen[path] = (st.st_uid, st.st_gid, st.st_mode, content)
    return seen


def infected_file():
    os.makedirs("/run/infected", exist_ok=True)
    path = "/run/infected/standard.txt"
    with open(path, "wb") as f:
        f.write(TEST_STRING)
    os.chmod(path, 0o644)
    return path


class HandedOverTree(unittest.TestCase):
    """The tree as an earlier installation left it: the data, cache, dump,
    log and settings trees the restricted user's."""

    def setUp(self):
        # At debug level trov_scache logs every datagram it gets.
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT",
                                                   settings={"plugins.scache.loglevel": 4})
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon.install()
        for tree in (install_tree.MODULES, install_tree.CACHE, install_tree.DUMPS,
                     install_tree.LOGS, install_tree.CONFIG):
            for folder, dirs, files in os.walk(tree):
                for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                    os.lchown(name, NOBODY.pw_uid, NOBODY.pw_gid)
        os.makedirs(OUTSIDES[0], exist_ok=True)
        self.own_file = os.path.join(OUTSIDES[0], "settings-of-nobody.json")
        with open(SETTINGS_FILE, "rb") as f:
            settings = f.read()
        with open(self.own_file, "wb") as f:
            f.write(settings)
        os.chown(self.own_file, NOBODY.pw_uid, NOBODY.pw_gid)

    def scache_logged(self):
        """trov_scache, running as the restricted user, still writes its log
        (by its stop at the latest): into that user's own folder of the log
        directory."""
        logs = [path for path in glob.glob(install_tree.LOGS + "/agents/*.log")
                if os.path.getsize(path) > 0]
        self.assertTrue(logs)
        for path in logs:
            self.assertEqual(os.lstat(path).st_uid, NOBODY.pw_uid, path)

    def plant_settings_link(self):
        os.unlink(SETTINGS_FILE)
        os.symlink(self.own_file, SETTINGS_FILE)

    def test_the_daemon_takes_its_folders_back_and_comes_back_after_a_restart(self):
        for start in ("first", "restart"):
            with self.subTest(start=start):
                if os.path.exists(running_daemon.LAUNCH):
                    os.unlink(running_daemon.LAUNCH)
                self.daemon.start()
                self.daemon.wait_started()
                self.assertEqual(folders_open_to_others(), [])
                self.assertEqual(scan(infected_file())["status"], INFECTED)
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    udp.sendto(b"short", ("127.0.0.1", running_daemon.SCACHE_SETTINGS["port"]))
                # The user can no longer put its own settings in their place.
                with self.assertRaises(AssertionError):
                    as_nobody(self.plant_settings_link)
                self.assertTrue(os.path.isfile(SETTINGS_FILE) and
                                not os.path.islink(SETTINGS_FILE))
                self.assertEqual(self.daemon.stop(), 0)
                self.scache_logged()


class PlantedFiles(running_daemon.DaemonTestCase):
    """Plain logs on, in a folder the restricted user owns; the data folder
    handed to that user while the daemon runs, as an earlier installation
    had it."""

    product = "TROVT"
    settings = {"daemon.settings.plainlogs.format": 2, "daemon.settings.plainlogs.cls": 7,
                "daemon.settings.plainlogs.path": USER_PLAIN,
                "daemon.settings.plainlogs.enabled": True}

    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    @classmethod
    def setUpClass(cls):
        os.makedirs(USER_PLAIN, exist_ok=True)
        os.chown(USER_PLAIN, NOBODY.pw_uid, NOBODY.pw_gid)
        super().setUpClass()

    def setUp(self):
        for outside in OUTSIDES:
            os.makedirs(outside, exist_ok=True)
            with open(os.path.join(outside, "root-secret"), "wb") as f:
                f.write(b"root's own")
            os.chmod(os.path.join(outside, "root-secret"), 0o600)
            with open(os.path.join(outside, "nobody-file"), "wb") as f:
                f.write(b"nobody's own")
            os.chown(os.path.join(outside, "nobody-file"), NOBODY.pw_uid, NOBODY.pw_gid)

    def plant(self, kind, path):
        device = os.stat(os.path.dirname(path)).st_dev
        outside = next(o for o in OUTSIDES if os.stat(o).st_dev == device)

        def action():
            if os.path.lexists(path):
                os.unlink(path)
            if kind == "fifo":
                os.mkfifo(path, 0o666)
            elif kind == "symlink":
                os.symlink(os.path.join(outside, "root-secret"), path)
            else:
                os.link(os.path.join(outside, "nobody-file"), path)
        as_nobody(action)

    def next_scan_log(self):
        n = 0
        while os.path.lexists(os.path.join(install_tree.MODULES, "ndl%d.dat" % n)):
            n += 1
        return os.path.join(install_tree.MODULES, "ndl%d.dat" % n)

    def assert_refused_and_answering(self, path, work):
        before = [snapshot(outside) for outside in OUTSIDES]
        planted = os.lstat(path)
        mark = len(self.daemon.syslog())
        work()
        self.assertTrue(self.daemon.answers_ping())
        wait_for(lambda: path in self.daemon.syslog()[mark:], "the event naming " + path)
        self.assertEqual([snapshot(outside) for outside in OUTSIDES], before)
        after = os.lstat(path)
        self.assertEqual((after.st_ino, after.st_uid, after.st_mode, after.st_size),
                         (planted.st_ino, planted.st_uid, planted.st_mode, planted.st_size))

    def test_planted_files_are_refused_and_the_work_goes_on(self):
        infected = infected_file()
        data = install_tree.MODULES
        os.chown(data, NOBODY.pw_uid, NOBODY.pw_gid)
        self.addCleanup(os.chown, data, 0, 0)

        def detections():
            # One per scan worker and more: a blocked worker would show.
            for _ in range(6):
                self.assertEqual(scan(infected)["status"], INFECTED)

        def session():
            scan_in_a_session(self.daemon, infected)
            scan_in_a_session(self.daemon, infected)

        places = (("plain log", lambda: os.path.join(USER_PLAIN, "threatslog.txt"), detections),
                  ("scan log", self.next_scan_log, session))
        for kind in ("fifo", "symlink", "hardlink"):
            for place, where, work in places:
                with self.subTest(kind=kind, place=place):
                    path = where()
                    self.plant(kind, path)
                    self.assert_refused_and_answering(path, work)
                    as_nobody(lambda: os.unlink(path))
        # The scan logs made meanwhile are root's alone.
        for log in glob.glob(os.path.join(data, "ndl*.dat")):
            st = os.lstat(log)
            self.assertEqual((st.st_uid, st.st_nlink, stat.S_ISREG(st.st_mode)), (0, 1, True), log)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    disklogs_daemon_test.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
