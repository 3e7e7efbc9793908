#!/usr/bin/python3
"""A full disk never keeps the appliance down, and the management agent gets
every disk-log record even when a connection drops: the real trov_daemon of
the build tree (the test product TROVT, our scanner module) in the root
sandbox's daemon mode.

- A folder of the installation left full (a small tmpfs over it, filled to
  its last block, as a crash on a full disk leaves it): the module folder,
  which also holds the disk logs, with one more table log enabled; the log
  folder and the plain-log folder with plain logs on; the settings folder.
  Each time the appliance starts and scans, and for the module folder an
  event names the full folder.
- The module folder filled while the appliance runs: the threat log that
  cannot grow writes one event for the whole run of lost records, stores no
  cut record, and grows again once there is room.
- A management agent that drops its connection with disk-log records sent
  but unread gets them on its next connection.

Usage: full_disk_daemon_test.py --build-dir DIR [TEST...]"""

import errno
import os
import re
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import disklog_requests_daemon_test  # noqa: E402
import disklogs_daemon_test  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from disklogs_daemon_test import infected_file, scan  # noqa: E402
from mgmt_agent import Agent  # noqa: E402
import mgmt_agent  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
INFECTED = 300
PLAIN = "/var/opt/zorv/trov/plainlogs"  # the settings' default
DELIVERED_FLAG = 2
SAVED = "/run/full-disk-saved"
# Room left beside what a folder holds: the logs a start makes fit in it.
SPARE = 1 << 20


def folder_size(path):
    total = 0
    for top, _, names in os.walk(path):
        for name in names:
            full = os.path.join(top, name)
            if not os.path.islink(full):
                # tmpfs holds whole pages.
                total += (os.lstat(full).st_size + 4095) // 4096 * 4096
    return total


def fill(path):
    """Writes zeros into path/filler until the file system is full."""
    block = b"\0" * 4096
    with open(os.path.join(path, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise


def mount_copy(path):
    """Puts a small tmpfs holding path's contents over path."""
    os.makedirs(path, exist_ok=True)
    saved = os.path.join(SAVED, path.strip("/").replace("/", "_"))
    subprocess.run(["rm", "-rf", saved], check=True)
    os.makedirs(saved)
    subprocess.run(["cp", "-a", path + "/.", saved], check=True)
    stat = os.stat(path)
    size = (folder_size(saved) + SPARE + 4095) // 4096 * 4096
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=%o" % (size, stat.st_mode & 0o7777),
                    "full-disk-test", path], check=True)
    os.chown(path, stat.st_uid, stat.st_gid)
    subprocess.run(["cp", "-a", saved + "/.", path], check=True)


def mount_full(path):
    """mount_copy, then filled."""
    mount_copy(path)
    fill(path)


def unmount(path):
    if subprocess.run(["umount", path], check=False).returncode != 0:
        subprocess.run(["umount", "-l", path], check=True)


def names_folder(text, folder):
    """Whether a line of text names folder itself, not a file in it."""
    pattern = re.compile(re.escape(folder) + r"/?(\s|$)")
    return any(pattern.search(line) for line in text.splitlines())


def stop_if_running(daemon):
    if daemon.process.poll() is None:
        daemon.stop()


class FullFolderAtStart(unittest.TestCase):
    """Each case installs, fills one folder and starts the appliance."""

    def start_with_full(self, folder, settings=None):
        daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT", settings=settings)
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.install()
        self.addCleanup(unmount, folder)
        mount_full(folder)
        # Nothing of the daemon may keep the mount busy.
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.start()
        self.addCleanup(stop_if_running, daemon)
        # The launch log may be in the full folder: the scanner's answer
        # tells that it serves.
        try:
            wait_for(daemon.answers_ping, "the scanner's answer")
        except AssertionError:
            raise AssertionError("no scanner (manager %r); launch log %r, system log %r" %
                                 (daemon.process.poll(), running_daemon.launch_lines()[-20:],
                                  daemon.syslog()[-3000:]))
        self.assertEqual(scan(infected_file())["status"], INFECTED)
        return daemon

    def test_the_appliance_starts_with_a_full_folder(self):
        plain_on = {"daemon.settings.plainlogs.enabled": True, "daemon.settings.plainlogs.cls": 7,
                    "daemon.settings.plainlogs.format": 2}
        cases = [
            # The module folder also holds the disk logs: antispam's too.
            ("module folder", install_tree.MODULES,
             {"runtime.settings.features.antispam.enabled": 1}, True),
            ("log folder", install_tree.LOGS, plain_on, False),
            ("plain-log folder", PLAIN, plain_on, False),
            ("settings folder", install_tree.CONFIG, None, False),
        ]
        for what, folder, settings, named in cases:
            with self.subTest(what):
                try:
                    daemon = self.start_with_full(folder, settings)
                    if named:
                        wait_for(lambda: names_folder(daemon.syslog(), folder),
                                 "the event naming " + folder)
                finally:
                    # Each case leaves no mount and no process to the next.
                    self.doCleanups()


def stored_threats():
    """The threat log's records; none while the log's file is not made yet."""
    try:
        return disklogs_daemon_test.records("threatlog.dat")
    except subprocess.CalledProcessError:
        return []


class FullWhileRunning(unittest.TestCase):
    def test_a_log_that_cannot_grow_writes_one_event_and_grows_again_with_room(self):
        daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT")
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.install()
        self.addCleanup(unmount, install_tree.MODULES)
        mount_copy(install_tree.MODULES)
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.start()
        self.addCleanup(stop_if_running, daemon)
        daemon.wait_started()
        threats = os.path.join(install_tree.MODULES, "threatlog.dat")

        def events():
            return [line for line in daemon.syslog().splitlines() if threats in line]
        self.assertEqual(scan(infected_file())["status"], INFECTED)
        wait_for(stored_threats, "the first threat stored")
        fill(install_tree.MODULES)
        # The file's last page may still hold a few records.
        for _ in range(200):
            self.assertEqual(scan(infected_file())["status"], INFECTED)
            if events():
                break
        self.assertEqual(len(events()), 1)
        stored = disklogs_daemon_test.records("threatlog.dat")
        for _ in range(3):
            self.assertEqual(scan(infected_file())["status"], INFECTED)
        self.assertEqual(disklogs_daemon_test.records("threatlog.dat"), stored)

        # Room again: the file system grows by a megabyte.
        size = os.statvfs(install_tree.MODULES).f_blocks * os.statvfs(install_tree.MODULES).f_frsize
        subprocess.run(["mount", "-o", "remount,size=%d" % (size + (1 << 20)),
                        install_tree.MODULES], check=True)
        self.assertEqual(scan(infected_file())["status"], INFECTED)
        rows = wait_for(lambda: len(disklogs_daemon_test.records("threatlog.dat")) > len(stored)
                        and disklogs_daemon_test.records("threatlog.dat"), "the next threat stored")
        self.assertEqual(rows[:len(stored)], stored)
        self.assertEqual(len(rows), len(stored) + 1, rows[len(stored):])
        self.assertEqual(len(events()), 1, "one event for the whole run of failures")


def unread_bytes(agent):
    """What reached the agent's connection without being handled: its own
    buffer, what came before the connection check's answer and what waits
    in the socket."""
    data = agent.buffer + b"".join(message.data for message in agent.early)
    try:
        data += agent.sock.recv(1 << 22, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        pass
    return data


class AgentConnections(running_daemon.DaemonTestCase):
    product = "TROVT"

    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    def test_a_dropped_connection_loses_no_record(self):
        name = "ndl60.dat"
        disklog_requests_daemon_test.write_scan_log(name, "root", 1000, ["t1", "second threat"])
        rows = disklog_requests_daemon_test.records(name)
        expected = ["record %d kind %#x: %d bytes" % (row["value"], row["kind"], len(row["body"]))
                    for row in rows]
        first = Agent.connect(self.daemon, "zalg2", timeout=WAIT)
        self.addCleanup(first.close)
        # The welcome sends the records; the agent goes before reading them.
        wait_for(lambda: expected[-1].encode() in unread_bytes(first),
                 "the records on the first connection")
        first.close_seen(self.daemon.scanner_pid())

        second = Agent.connect(self.daemon, "zalg2", timeout=WAIT)
        self.addCleanup(second.close)
        lines = second.log_lines(expected[-1], WAIT)
        self.assertTrue(set(expected) <= set(lines), lines)

        # Asked again on the same connection, what it got counts as
        # delivered and is not sent a third time.
        second.status_request(mgmt_agent.KINDS["zalg2"])
        wait_for(lambda: all(row["flags"] & DELIVERED_FLAG
                             for row in disklog_requests_daemon_test.records(name)),
                 "the records marked delivered")


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    disklog_requests_daemon_test.set_build_dir(path)
    disklogs_daemon_test.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
