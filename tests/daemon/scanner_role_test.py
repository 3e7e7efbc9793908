#!/usr/bin/python3
"""The real trov_daemon of the build tree (manager, scanner and the real
trov_scache) in the root sandbox's daemon mode, with the restricted user
"nobody": the start, the scanner serving clients, the event message queue
and the ordered stop.

Usage: scanner_role_test.py --build-dir DIR [TEST...]"""

import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT, alive, ipc_ids, launch_lines  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
BLOCK_OWNED = "0x15100009"


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().split(")")[-1].split()[1])


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().split(")")[-1].split()[0]


def uids(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return [int(v) for v in line.split()[1:]]
    return None


class ScannerRole(unittest.TestCase):
    def setUp(self):
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.addCleanup(running_daemon.kill_leftovers)

    def second_scanner(self):
        return subprocess.run([install_tree.DAEMON, "--scan-process"], capture_output=True,
                              timeout=WAIT, env=self.daemon.environment(False)).returncode

    def syslog_lines(self, event):
        return [line for line in self.daemon.syslog().splitlines() if event in line]

    def live_scanner_other_than(self, pid):
        now = self.daemon.scanner_pid()
        return now if now and now != pid and alive(now) else None

    def test_daemonised_start_serves_and_stops_in_order(self):
        launcher = self.daemon.start(daemonize=True)
        self.assertEqual(launcher.wait(WAIT), 0)
        lines = self.daemon.wait_started()
        manager = self.daemon.manager_pid()
        self.assertNotEqual(manager, launcher.pid)
        self.assertTrue(alive(manager))
        scanner = self.daemon.scanner_pid()
        self.assertTrue(alive(scanner))
        self.assertEqual(parent_of(scanner), manager)
        # Real user the restricted user, effective (saved, file-system) root.
        self.assertEqual(uids(scanner), [pwd.getpwnam("nobody").pw_uid, 0, 0, 0])
        agent = int(next(line for line in lines if line.startswith("starting agent scache"))
                    .rsplit(" ", 1)[1])
        expected = ["daemon/manager startup", "manager start", "daemon/scanner startup",
                    "scanner start", "config init", "threads start",
                    "starting agent scache pid %d" % agent]
        self.assertEqual([line for line in lines if line in expected], expected, lines)
        # An agent other than the on-access one gives up root entirely (the
        # launch line may come before the child has switched).
        wait_for(lambda: uids(agent) == [pwd.getpwnam("nobody").pw_uid] * 4,
                 "the agent's switch to the restricted user")

        with self.daemon.client() as client:
            answer = client.connection_check(timeout=WAIT)
        self.assertEqual((answer.type, answer.handle), (1, 1))
        self.assertEqual(self.second_scanner(), 64)
        self.assertTrue(alive(scanner))

        os.kill(manager, signal.SIGTERM)
        wait_for(lambda: not alive(manager), "the manager's end")
        lines = launch_lines()
        stop = ["killing agent scache pid %d" % agent, "agent scache pid %d finished" % agent,
                "killing scanner pid %d" % scanner, "loop finish", "scanner stop",
                "scanner pid %d finished" % scanner, "manager stop 15"]
        self.assertEqual([line for line in lines if line in stop], stop, lines)
        self.assertFalse(alive(agent) or alive(scanner))
        self.assertFalse(os.path.exists(running_daemon.PIDFILE))
        self.assertEqual(ipc_ids("shm", running_daemon.DISCOVERY_PROJECT), [])
        self.assertEqual(ipc_ids("msg", running_daemon.EVENT_QUEUE_PROJECT), [])

    def test_foreground_manager_ends_with_status_0(self):
        manager = self.daemon.start()
        self.daemon.wait_started()
        scanner = self.daemon.scanner_pid()
        self.assertEqual(parent_of(scanner), manager.pid)
        self.assertFalse(os.path.exists(running_daemon.PIDFILE))
        # SIGINT only asks for a trace and SIGHUP is ignored: the scanner serves on.
        for signo in (signal.SIGINT, signal.SIGHUP):
            os.kill(scanner, signo)
            self.assertTrue(self.daemon.answers_ping())
            self.assertTrue(alive(scanner))
        self.assertEqual(self.daemon.stop(), 0)
        self.assertIn("scanner stop", launch_lines())

    def test_taken_socket_name_gives_a_published_fallback(self):
        taken = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # The scanner's names fill the whole address field.
        taken.bind((b"\0" + running_daemon.SOCKET.encode()).ljust(108, b"\0"))
        self.addCleanup(taken.close)
        self.daemon.start()
        # The manager starts the agents once the configured name answers.
        self.daemon.wait_started(agent=None)
        name = self.daemon.block().printable_name
        self.assertRegex(name, "^%s\\.\\d+$" % re.escape(running_daemon.SOCKET))
        self.assertEqual(self.daemon.stop(), 0)

    def test_stop_signal_before_the_queue_exists_ends_the_scanner(self):
        # A scanner that stops itself at its start gets SIGTERM while
        # stopped: it goes on, creates its queue stopped and ends in order.
        self.daemon.install()
        scanner = subprocess.Popen([install_tree.DAEMON, "--scan-process", "--stop-scan-process"],
                                   env=self.daemon.environment(False), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: process_state(scanner.pid) == "T", "the scanner to stop itself")
        scanner.send_signal(signal.SIGTERM)
        scanner.send_signal(signal.SIGCONT)
        self.assertEqual(scanner.wait(WAIT), 0)
        lines = launch_lines()
        expected = ["scanner start", "got signal 15", "threads start", "process threads finished",
                    "loop finish", "threads stop", "scanner stop"]
        self.assertEqual([line for line in lines if line in expected], expected, lines)

    def test_other_processes_log_through_the_scanner(self):
        # The refused second scanner's event travels through the queue: the
        # line carries the pid of the scanner that wrote it out.
        self.daemon.start()
        self.daemon.wait_started()
        scanner = self.daemon.scanner_pid()
        self.assertEqual(self.second_scanner(), 64)
        line = wait_for(lambda: self.syslog_lines(BLOCK_OWNED), "the refused scanner's event")[0]
        self.assertRegex(line, r"\[%d\]: .*%s" % (scanner, BLOCK_OWNED))

        # Sent while the scanner cannot receive, the record waits in the
        # queue; the scanner that replaces the killed one writes it out.
        os.kill(scanner, signal.SIGSTOP)
        self.assertEqual(self.second_scanner(), 64)
        self.assertEqual(len(self.syslog_lines(BLOCK_OWNED)), 1)
        os.kill(scanner, signal.SIGKILL)
        successor = wait_for(lambda: self.live_scanner_other_than(scanner), "the next scanner")
        lines = wait_for(lambda: len(self.syslog_lines(BLOCK_OWNED)) == 2 and
                         self.syslog_lines(BLOCK_OWNED), "the queued event")
        self.assertTrue(re.search(r"\[%d\]: " % successor, lines[1]), lines)
        self.assertEqual(self.daemon.stop(), 0)
        self.assertEqual(ipc_ids("msg", running_daemon.EVENT_QUEUE_PROJECT), [])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
