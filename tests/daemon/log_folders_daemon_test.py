#!/usr/bin/python3
"""Who owns the installation's folders, and what the scanner, which keeps
root's rights, does with files another user plants where it writes: the
real trov_daemon of the build tree (the test product TROVT, our scanner
module, "nobody" as the restricted user) in the root sandbox's daemon mode.

- Over a tree an earlier installation had handed to the restricted user,
  the daemon comes up, and on the running daemon and after a restart no
  folder that holds a file of root's can be written by another user, who
  can no longer put a link in place of the settings file.
- A hard link and a FIFO the restricted user planted in the trees it was
  handed, and a FIFO or a hard link at the settings file: the start ends
  without reading or hanging on them, none is changed, and the events
  name them.
- A FIFO, a symbolic link, a hard link and a file of its own the
  restricted user puts at a plain-log path and at the next scan log's
  path, and a lock it keeps on a plain log: detections and scan sessions
  go on answering, an event names the refused file, and nothing outside
  the folder changes owner or content.
- A symbolic link, a hard link or a FIFO at a report day file: the report
  command neither follows nor waits on it, and names it.
- On the on-access test product, one-shot commands run by root leave the
  installation, its on-access helper among it, as the start made it.
- With crash dumps on, a crash of trov_scache, the restricted user's
  program, leaves its dump in that user's folder of the dump directory.

Usage: log_folders_daemon_test.py --build-dir DIR [TEST...]"""

import contextlib
import fcntl
import glob
import json
import os
import pwd
import signal
import socket
import stat
import struct
import subprocess
import sys
import time
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from disklogs_daemon_test import TEST_STRING, scan, scan_in_a_session  # noqa: E402
import disklogs_daemon_test  # noqa: E402
import report_daemon_test  # noqa: E402
import scache_daemon_test  # noqa: E402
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
WAIT = running_daemon.WAIT
ONACCESS_HELPER = install_tree.LIB + "/trov_sci"
# The settings' default plain-log and report folders.
DEFAULT_PLAIN = "/var/opt/zorv/trov/plainlogs"
DEFAULT_REPORT = "/var/opt/zorv/trov/report"
# A report folder the settings put where the restricted user can write.
USER_REPORT = "/run/report-of-nobody"
DOMAIN = "example.com"
DAY = 86400
SETTINGS_GET = json.dumps({"method": "_CE.rpc_api.screen_values_get", "id": 3,
                           "params": {"paths": ["daemon.settings.general"], "major": 65538,
                                      "minor": 327680, "product": "trov_linux"}})


@contextlib.contextmanager
def locked_by_nobody(open_file):
    """Holds flock on the descriptor that open_file() returns in a child
    running as nobody, from before the block until its end."""
    ready_read, ready_write = os.pipe()
    release_read, release_write = os.pipe()
    holder = os.fork()
    if holder == 0:
        try:
            os.close(ready_read)
            os.close(release_write)
            os.setgroups([])
            os.setgid(NOBODY.pw_gid)
            os.setuid(NOBODY.pw_uid)
            fcntl.flock(open_file(), fcntl.LOCK_EX)
            os.write(ready_write, b"x")
            os.read(release_read, 1)
        finally:
            os._exit(0)
    os.close(ready_write)
    os.close(release_read)
    try:
        if os.read(ready_read, 1) != b"x":
            raise OSError("nobody could not take the lock")
        yield
    finally:
        os.write(release_write, b"x")
        os.waitpid(holder, 0)
        os.close(ready_read)
        os.close(release_write)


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
        except BaseException:
            traceback.print_exc()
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


def ownership(tops):
    """Owner, group and mode of everything under tops."""
    seen = {}
    for top in tops:
        for folder, dirs, files in os.walk(top):
            for path in [folder] + [os.path.join(folder, name) for name in dirs + files]:
                try:
                    st = os.lstat(path)
                except FileNotFoundError:
                    continue
                seen[path] = (st.st_uid, st.st_gid, st.st_mode)
    return seen


def identity(path):
    st = os.lstat(path)
    return (st.st_ino, st.st_uid, st.st_gid, st.st_mode, st.st_size, st.st_nlink)


def processes_of(program):
    """Pids of the running processes whose program is program."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
            with open("/proc/%s/stat" % entry) as f:
                state = f.read().split(")")[-1].split()[0]
        except OSError:
            continue
        if argv0 == program and state != "Z":
            pids.append(int(entry))
    return pids


def catches(pid, sig):
    """Whether the process has a handler for sig."""
    with open("/proc/%d/status" % pid) as f:
        caught = next(line for line in f if line.startswith("SigCgt:")).split()[1]
    return bool(int(caught, 16) & (1 << (sig - 1)))


def infected_file():
    os.makedirs("/run/infected", exist_ok=True)
    path = "/run/infected/standard.txt"
    with open(path, "wb") as f:
        f.write(TEST_STRING)
    os.chmod(path, 0o644)
    return path


def hand_trees_to_nobody():
    """The installation's trees as an earlier build left them: every entry
    the restricted user's."""
    for tree in (install_tree.MODULES, install_tree.CACHE, install_tree.DUMPS,
                 install_tree.LOGS, install_tree.CONFIG):
        for folder, dirs, files in os.walk(tree):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                os.lchown(name, NOBODY.pw_uid, NOBODY.pw_gid)


class HandedOverTree(unittest.TestCase):
    """The tree as an earlier installation left it: the data, cache, dump,
    log and settings trees the restricted user's."""

    def setUp(self):
        # At debug level trov_scache logs every datagram it gets.
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT",
                                                   settings={"plugins.scache.loglevel": 4})
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon.install()
        hand_trees_to_nobody()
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
                # The manager names trov_scache before it binds its port.
                port = running_daemon.SCACHE_SETTINGS["port"]
                pid = scache_daemon_test.scache_pid()
                wait_for(lambda: port in scache_daemon_test.udp_ports(pid),
                         "trov_scache on its port")
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    udp.sendto(b"short", ("127.0.0.1", port))
                # The user can no longer put its own settings in their place.
                with self.assertRaises(AssertionError):
                    as_nobody(self.plant_settings_link)
                self.assertTrue(os.path.isfile(SETTINGS_FILE) and
                                not os.path.islink(SETTINGS_FILE))
                self.assertEqual(self.daemon.stop(), 0)
                self.scache_logged()


class PlantedAtStart(unittest.TestCase):
    """What the restricted user planted while an earlier installation let
    it write the trees: the start neither follows, changes nor waits on
    what is not a folder or a file with one name, and names it."""

    def setUp(self):
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT")
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon.install()
        hand_trees_to_nobody()
        # Outside files on the file systems of the planted links: the user's
        # own, and a copy of the settings it keeps.
        self.outsides = {}
        for top in ("/var/opt/zorv", "/etc/opt/zorv"):
            outside = os.path.join(top, "outside")
            os.makedirs(outside, exist_ok=True)
            path = os.path.join(outside, "nobody-file")
            with open(SETTINGS_FILE, "rb") as f, open(path, "wb") as out:
                out.write(f.read())
            os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)
            os.chmod(path, 0o664)
            self.outsides[top] = path

    def plant(self, kind, path):
        outside = self.outsides["/etc/opt/zorv" if path.startswith("/etc/") else "/var/opt/zorv"]

        def action():
            if os.path.lexists(path):
                os.unlink(path)
            if kind == "fifo":
                os.mkfifo(path, 0o666)
            else:
                os.link(outside, path)
        as_nobody(action)

    def test_the_start_leaves_planted_entries_alone_and_names_them(self):
        planted = [("hardlink", install_tree.MODULES + "/planted.dat"),
                   ("fifo", install_tree.CACHE + "/planted-fifo"),
                   ("hardlink", install_tree.DUMPS + "/planted.dmp")]
        for kind, path in planted:
            self.plant(kind, path)
        # Without settings it can take as its own the daemon ends rather
        # than reads another user's file or waits on a FIFO.
        for kind in ("hardlink", "fifo"):
            with self.subTest(settings=kind):
                # The folder is root's again after a first start.
                os.chown(install_tree.CONFIG, NOBODY.pw_uid, NOBODY.pw_gid)
                self.plant(kind, SETTINGS_FILE)
                paths = [path for _, path in planted] + [SETTINGS_FILE]
                before = {path: identity(path) for path in paths}
                outside = {}
                for path in self.outsides.values():
                    with open(path, "rb") as f:
                        outside[path] = (identity(path), f.read())
                process = self.daemon.start()
                process.wait(WAIT)
                logged = self.daemon.syslog()
                for path in paths:
                    self.assertIn(path, logged)
                    self.assertEqual(identity(path), before[path], path)
                for path, (was, content) in outside.items():
                    with open(path, "rb") as f:
                        now = (identity(path), f.read())
                    # Owner, mode and content.
                    self.assertEqual((now[0][:5], now[1]), (was[:5], content), path)
                running_daemon.kill_leftovers()


class OneShotCommands(unittest.TestCase):
    """The on-access test product, whose start gives the on-access helper
    to the restricted user's group with its set-user bit: one-shot commands
    run by root change nothing of the installation."""

    def setUp(self):
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVX")
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon.start()
        self.daemon.wait_started()

    def test_one_shot_commands_leave_the_installation_as_the_start_made_it(self):
        helper = os.lstat(ONACCESS_HELPER)
        self.assertEqual((stat.S_IMODE(helper.st_mode), helper.st_uid, helper.st_gid),
                         (0o4750, 0, NOBODY.pw_gid))
        for args in (["--status"], ["--json-rpc", SETTINGS_GET]):
            with self.subTest(command=args[0]):
                before = ownership(INSTALL_ROOTS)
                subprocess.run([self.daemon.tree.daemon] + args, capture_output=True,
                               timeout=WAIT, env=self.daemon.environment(False))
                after = ownership(INSTALL_ROOTS)
                self.assertEqual({path: after[path] for path in before if path in after},
                                 {path: mode for path, mode in before.items() if path in after})
        self.assertEqual(self.daemon.stop(), 0)


class CrashDumps(unittest.TestCase):
    """Crash dumps on ("info/bp" 1): the restricted user's trov_scache
    reaches its own folder of root's dump directory."""

    def test_a_crash_of_the_restricted_users_program_leaves_its_dump(self):
        daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT")
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.install()
        with open(os.path.join(install_tree.INFO, "bp"), "w") as f:
            f.write("1")
        daemon.start()
        daemon.wait_started()
        scache = wait_for(lambda: processes_of(daemon.tree.scache), "trov_scache")[0]
        self.assertEqual(os.stat("/proc/%d" % scache).st_uid, NOBODY.pw_uid)
        # Only the crash handler catches SIGILL; a sanitizer may catch
        # SIGSEGV from the program's first instruction on.
        wait_for(lambda: catches(scache, signal.SIGILL), "trov_scache's crash handler")
        os.kill(scache, signal.SIGSEGV)
        own = os.path.join(install_tree.DUMPS, "agents")
        dumps = wait_for(lambda: glob.glob("%s/crash-*-%d.dmp" % (own, scache)), "the dump")
        with open(dumps[0]) as f:
            self.assertTrue(f.read().startswith("signal 11 (SIGSEGV)\n"))
        for path, owner, mode in ((install_tree.DUMPS, 0, 0o711), (own, NOBODY.pw_uid, 0o700),
                                  (dumps[0], NOBODY.pw_uid, 0o600)):
            st = os.lstat(path)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (owner, mode), path)
        self.assertEqual(daemon.stop(), 0)


class ReportFiles(unittest.TestCase):
    """Report day files in a folder the restricted user owns, read by the
    report command as root."""

    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, settings={
            "daemon.settings.report.enabled": True,
            "daemon.settings.report.path": USER_REPORT,
            "daemon.settings.report.lifetime": 7,
            "daemon.settings.report.domains": [DOMAIN]})
        self.daemon.install()
        self.domain_dir = os.path.join(USER_REPORT, "reports", DOMAIN)
        os.makedirs(self.domain_dir, exist_ok=True)
        for folder in (USER_REPORT, os.path.join(USER_REPORT, "reports"), self.domain_dir):
            os.chown(folder, NOBODY.pw_uid, NOBODY.pw_gid)
        self.template = "/run/report-template.txt"
        with open(self.template, "w") as f:
            f.write(report_daemon_test.TEMPLATE)
        os.makedirs(OUTSIDES[0], exist_ok=True)
        # What the planted files lead to: seven mails, one threat line.
        self.secret = os.path.join(OUTSIDES[0], "root-day")
        self.nobodys = os.path.join(OUTSIDES[0], "nobody-day")

    def plant(self, kind, path):
        day = (struct.pack("<5Q", 7, 7, 0, 0, 7) if path.endswith(".stats") else
               b"1\ta@x.org\tb@example.com\tForged\t300\t100\t0\n")
        with open(self.secret, "wb") as f:
            f.write(day)
        os.chmod(self.secret, 0o600)

        def action():
            if kind == "fifo":
                os.mkfifo(path, 0o666)
            elif kind == "symlink":
                os.symlink(self.secret, path)
            else:
                os.link(self.nobodys, path)
        with open(self.nobodys, "wb") as f:
            f.write(day)
        os.chown(self.nobodys, NOBODY.pw_uid, NOBODY.pw_gid)
        as_nobody(action)

    def test_the_report_neither_follows_nor_waits_on_planted_day_files(self):
        yesterday = int(time.time()) // DAY * DAY - DAY
        stats = os.path.join(self.domain_dir, "%d.stats" % yesterday)
        for kind in ("symlink", "fifo", "hardlink"):
            for suffix in (".stats", ".threats.dat"):
                with self.subTest(kind=kind, file=suffix):
                    path = os.path.join(self.domain_dir, "%d%s" % (yesterday, suffix))
                    if path != stats:
                        # Root's own counters, so that the threat lines are read.
                        with open(stats, "wb") as f:
                            f.write(struct.pack("<5Q", 1, 1, 0, 0, 1))
                    self.plant(kind, path)
                    mark = len(running_daemon.syslog())
                    done = subprocess.run(
                        [self.daemon.tree.daemon, "--report=" + self.template,
                         "--report-domain=" + DOMAIN, "--report-time-period=2d"],
                        capture_output=True, timeout=WAIT, env=self.daemon.environment(False))
                    self.assertNotIn(b"7 mails", done.stdout)
                    self.assertNotIn(b"Forged", done.stdout)
                    self.assertIn(path, running_daemon.syslog_settled(mark))
                    for leftover in (path, stats, self.nobodys):
                        if os.path.lexists(leftover):
                            os.unlink(leftover)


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
            elif kind == "own file":
                with open(path, "wb") as f:
                    f.write(b"nobody's log")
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
        for kind in ("fifo", "symlink", "hardlink", "own file"):
            for place, where, work in places:
                if kind == "own file" and place == "scan log":
                    # A new scan log takes the next free name instead.
                    continue
                with self.subTest(kind=kind, place=place):
                    path = where()
                    self.plant(kind, path)
                    self.assert_refused_and_answering(path, work)
                    as_nobody(lambda: os.unlink(path))
        # A lock the user keeps on a plain log of root's, through a
        # descriptor it opened while the file was its own.
        path = os.path.join(USER_PLAIN, "threatslog.txt")
        if os.path.lexists(path):
            os.unlink(path)
        with locked_by_nobody(lambda: os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)):
            os.chown(path, 0, 0)
            with self.subTest(kind="lock", place="plain log"):
                self.assert_refused_and_answering(path, detections)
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
