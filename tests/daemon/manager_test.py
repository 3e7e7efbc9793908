#!/usr/bin/python3
"""Runs the real trov_daemon from the build tree as the manager in the root
sandbox's daemon mode, over an installation whose "<sbin>/trov_daemon" is
the fake scanner (it publishes the discovery block and listens) and whose
trov_scache is the fake agent: start in the foreground and daemonised,
the ordered stop, the pid file and the block, a second manager, a reload,
restarts and the stop while the scanner's socket is awaited.

Usage: manager_test.py --build-dir DIR [TEST...]"""

import json
import os
import pwd
import signal
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import alive, launch_lines, syslog  # noqa: E402
from sandboxed import wait_for  # noqa: E402

WAIT = 60  # a safety net against a hung test, never a measurement
BUILD_DIR = None
RECORDS = "/run/records"
SCANNERS = RECORDS + "/scanners"
AGENTS = RECORDS + "/agents"
PIDFILE = "/run/trov_daemon.pid"
LAUNCH = install_tree.LOGS + "/launch.dump"
SOCKET = "/run/test_scan.sock"
USER = "trov"


def records(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f.read().splitlines()]


def block_ids():
    """Segment ids of the discovery block's key (ftok of the installed
    daemon program, 50)."""
    st = os.stat(install_tree.DAEMON)
    key = ((50 & 0xFF) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)
    key = struct.unpack("i", struct.pack("I", key))[0]
    ids = []
    with open("/proc/sysvipc/shm") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[0]) == key:
                ids.append(int(fields[1]))
    return ids


class ManagerCase(unittest.TestCase):
    """One installation per test, with the settings of the class; the
    manager is the build tree's program."""

    settings = {}

    def setUp(self):
        install_tree.clear()
        for path in (PIDFILE, LAUNCH):
            if os.path.exists(path):
                os.unlink(path)
        self.tree = install_tree.build_tree(BUILD_DIR, agents=["scache"])
        os.makedirs(RECORDS, exist_ok=True)
        os.chmod(RECORDS, 0o1777)
        for path in (SCANNERS, AGENTS):
            if os.path.exists(path):
                os.unlink(path)
        with open(install_tree.DAEMON, "w") as f:
            f.write("#!/usr/bin/python3\nimport sys\nsys.path.insert(0, %r)\n"
                    "import fake_scanner\nfake_scanner.main()\n" % HERE)
        os.chmod(install_tree.DAEMON, 0o755)
        settings = {"plugins.scache.enabled": True, "plugins.scache.port": 3310,
                    "daemon.settings.general.sock_path": SOCKET}
        settings.update(self.settings)
        dump = "/run/settings.json"
        with open(dump, "w") as f:
            json.dump(settings, f)
        program = self.program()
        done = subprocess.run([program, "--import-dumpcfg", dump], capture_output=True,
                              timeout=WAIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.env = dict(os.environ, FAKE_SCANNER_RECORD=SCANNERS, FAKE_SCANNER_SOCKET=SOCKET,
                        FAKE_AGENT_RECORD=AGENTS, FAKE_AGENT_DELAY_trov_scache="-1")
        self.env.pop("ZORVS_DAEMON_RUN", None)
        self.addCleanup(self.stop_everything)

    def program(self):
        return os.path.join(BUILD_DIR, "daemon", "main", "trov_daemon")

    def start(self, foreground=True, args=(), program=None, cwd=None, **env):
        environment = dict(self.env, **env)
        if foreground:
            environment["ZORVS_DAEMON_RUN"] = "1"
        return subprocess.Popen([program or self.program()] + list(args), env=environment,
                                cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def stop_everything(self):
        """Ends whatever a failed test left running in the sandbox."""
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) not in (1, os.getpid()):
                try:
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        command = f.read()
                except OSError:
                    continue
                if b"trov_" in command or b"fake_scanner" in command:
                    try:
                        os.kill(int(entry), signal.SIGKILL)
                    except ProcessLookupError:
                        pass

    def scanners(self, count=1):
        return wait_for(lambda: len(records(SCANNERS)) >= count and records(SCANNERS),
                        "%d scanner start(s)" % count)

    def agents(self, count=1):
        return wait_for(lambda: len(records(AGENTS)) >= count and records(AGENTS),
                        "%d agent start(s)" % count)


class Manager(ManagerCase):
    def test_foreground_start_and_ordered_stop(self):
        manager = self.start(args=["--stop-scan-process", "--ebase", install_tree.MODULES])
        scanner = self.scanners()[0]
        agent = self.agents()[0]
        trov = pwd.getpwnam(USER)
        self.assertEqual(scanner["argv"][1:], ["--scan-process", "--stop-scan-process", "--ebase",
                                               install_tree.MODULES])
        self.assertEqual(scanner["ppid"], manager.pid)
        self.assertEqual(scanner["fds"], [0, 1, 2])
        self.assertEqual(agent["argv"], [install_tree.LIB + "/trov_scache"])
        self.assertEqual(agent["ppid"], manager.pid)
        self.assertEqual(agent["uid"], [trov.pw_uid] * 3)
        self.assertEqual(agent["gid"], [trov.pw_gid] * 3)
        self.assertEqual(agent["groups"], [trov.pw_gid])
        self.assertFalse(os.path.exists(PIDFILE))
        self.assertEqual(len(block_ids()), 1)

        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(WAIT), 0, launch_lines())
        a, s = agent["pid"], scanner["pid"]
        lines = launch_lines()
        expected = ["manager start", "starting agent scache pid %d" % a, "got signal 15",
                    "killing agent scache pid %d" % a, "waiting for agent scache pid %d" % a,
                    "agent scache pid %d finished" % a, "killing scanner pid %d" % s,
                    "scanner pid %d finished" % s, "manager stop 15"]
        self.assertEqual([line for line in lines if line in expected], expected, lines)
        self.assertEqual(block_ids(), [])
        self.assertFalse(alive(a) or alive(s))

    def test_daemonised_pid_file_and_second_manager(self):
        launcher = self.start(foreground=False)
        self.assertEqual(launcher.wait(WAIT), 0)
        self.scanners()
        self.agents()
        with open(PIDFILE) as f:
            pid = int(f.read())
        self.assertNotEqual(pid, launcher.pid)
        self.assertTrue(alive(pid))
        self.assertEqual(records(SCANNERS)[0]["ppid"], pid)
        block = block_ids()
        self.assertEqual(len(block), 1)

        second = self.start(foreground=False)
        self.assertEqual(second.wait(WAIT), 64)
        self.assertRegex(syslog(), r"0x151000BA %d\n" % pid)
        with open(PIDFILE) as f:
            self.assertEqual(int(f.read()), pid)
        self.assertEqual(block_ids(), block)
        self.assertEqual(len(records(SCANNERS)), 1)

        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not alive(pid), "the manager's end")
        self.assertFalse(os.path.exists(PIDFILE))
        self.assertEqual(block_ids(), [])

    def test_reload_in_the_same_process(self):
        open(install_tree.LOGS + "/launch.keep", "w").close()
        manager = self.start()
        first_scanner = self.scanners()[0]
        first_agent = self.agents()[0]
        manager.send_signal(signal.SIGHUP)
        scanner = self.scanners(2)[1]
        agent = self.agents(2)[1]
        self.assertNotEqual(scanner["pid"], first_scanner["pid"])
        self.assertNotEqual(agent["pid"], first_agent["pid"])
        self.assertEqual(scanner["ppid"], manager.pid)
        self.assertEqual(agent["ppid"], manager.pid)
        self.assertIsNone(manager.poll())
        lines = launch_lines()
        self.assertEqual(lines.count("manager start"), 2, lines)
        self.assertIn("manager stop 1", lines)
        self.assertIn("agent scache pid %d finished" % first_agent["pid"], lines)
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(WAIT), 0)

    def test_reload_never_searches_for_a_relative_name(self):
        # Started as "./trov_daemon", a reload executes the installed
        # program (here the fake scanner), not whatever the name finds.
        directory, name = os.path.split(self.program())
        manager = self.start(program="./" + name, cwd=directory)
        self.scanners()
        self.agents()
        manager.send_signal(signal.SIGHUP)
        wait_for(lambda: any(r["pid"] == manager.pid for r in records(SCANNERS)),
                 "the manager's process to run the installed program")
        self.assertEqual(records(SCANNERS)[-1]["argv"][0], install_tree.DAEMON)
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(WAIT), 0)

    def test_killed_agent_is_restarted(self):
        manager = self.start()
        self.scanners()
        first = self.agents()[0]
        os.kill(first["pid"], signal.SIGKILL)
        second = self.agents(2)[1]
        self.assertEqual(second["ppid"], manager.pid)
        self.assertRegex(syslog(), r"0x1510001F scache %d 9 0\n" % first["pid"])
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(WAIT), 0)
        self.assertIn("agent scache pid %d finished" % second["pid"], launch_lines())

    def test_stop_while_the_socket_is_awaited_starts_no_agent(self):
        manager = self.start(FAKE_SCANNER_MODE="silent")
        scanner = self.scanners()[0]
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(WAIT), 0)
        self.assertEqual(records(AGENTS), [])
        lines = launch_lines()
        self.assertIn("killing scanner pid %d" % scanner["pid"], lines)
        self.assertFalse(any(line.startswith("starting agent") for line in lines), lines)


class ScannerFailingAtStart(ManagerCase):
    settings = {"daemon.settings.general.restart_sigerr_max_count": 2}

    def test_manager_stops_itself(self):
        manager = self.start(FAKE_SCANNER_MODE="exit=71")
        # A scanner that never serves is a failure, and the status says so.
        self.assertEqual(manager.wait(WAIT), 69)
        # The first start is not timed; two quick failures reach the limit.
        self.assertEqual(len(records(SCANNERS)), 4)
        self.assertEqual(records(AGENTS), [])
        self.assertIn("manager stop 15", launch_lines())
        first = records(SCANNERS)[0]["pid"]
        self.assertRegex(syslog(), r"0x15100021 trov_daemon %d 71 0\n" % first)


class RestartDelay(ManagerCase):
    """An agent that reports itself unavailable (exit 69) soon after its
    start runs again only after the delay (a value below 10 counts as 10)."""

    settings = {"daemon.settings.general.restart_ex_unavailable_time_delay": 3}

    def test_unavailable_agent_waits_the_delay(self):
        manager = self.start(FAKE_AGENT_DELAY_trov_scache="0", FAKE_AGENT_EXIT_trov_scache="69")
        self.scanners()
        first = self.agents()[0]
        started = time.monotonic()
        second = self.agents(2)[1]
        self.assertGreaterEqual(time.monotonic() - started, 9)
        self.assertNotEqual(first["pid"], second["pid"])
        self.assertRegex(syslog(), r"0x15100021 scache %d 69 10\n" % first["pid"])
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(WAIT), 0)


class StopGrace(ManagerCase):
    """A reload by SIGUSR1 passes SIGUSR1 on to the agents; one still
    running some seconds later gets SIGTERM, so the reload goes on."""

    def test_agent_ignoring_the_stop_signal_gets_sigterm(self):
        open(install_tree.LOGS + "/launch.keep", "w").close()
        manager = self.start(FAKE_AGENT_IGNORE_trov_scache="USR1")
        self.scanners()
        first = self.agents()[0]
        asked = time.monotonic()
        manager.send_signal(signal.SIGUSR1)
        second = self.agents(2)[1]
        self.assertGreaterEqual(time.monotonic() - asked, 4)
        self.assertFalse(alive(first["pid"]))
        lines = launch_lines()
        self.assertIn("agent scache pid %d finished" % first["pid"], lines)
        self.assertIn("manager stop 10", lines)
        self.assertEqual(second["ppid"], manager.pid)
        manager.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait(WAIT), 0)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
