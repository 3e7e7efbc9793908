#!/usr/bin/python3
"""On-access scanning by the real trov_daemon of the build tree on the
test-only product row offering every feature ("TROVX"), in the root
sandbox's daemon mode.

OnAccessAgent: the manager starts the test agent trov_fac from the library
directory as root while trov_scache runs as the restricted user; opening a
file holding the standard test string in the watched directory fails with
EPERM and its threat-log record names the file, a clean file opens, and its
second open is answered from the clean-file cache on the read thread
("cached clean" in the debug trace). The agent comes back to a scanner the
manager restarted after a SIGKILL, and follows the real-time switch
(request 29) both ways; once no agent runs the status says real-time
protection is off, and the protection-status word says so at once, pushed
to the desktop clients. Skipped with the reason when fanotify cannot be
used here.

RenameTracking: over real connections, an infected on-access scan is kept
for a later re-scan; a privileged on-access peer's report of its
directory's rename re-scans it under the new path, the same report from a
peer without privileges changes nothing. A kept request that passed the
file's descriptor with its path as the name, as the agent sends it, is
recorded in the threat log under the new path.

Usage: fac_daemon_test.py --build-dir DIR [TEST...]"""

import ctypes
import errno
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "daemon"))
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import Adopted, connect_as  # noqa: E402
from scan_request_daemon_test import FAC_PROFILE, SUMM, TEST_STRING  # noqa: E402

BUILD_DIR = None
PRODUCT = "TROVX"
ONACCESS = 0x2000114
SCAN = 4
OPEN_EVENT = 0x20
REALTIME_SWITCH = 29
STATUS = 7
SECURITY = 2052
ONACCESS_ACTIVE = 0x4  # bits of the protection-status word's low half
TAKES_ACTION = 0x20
GUI = 0x200010F
CLI = 0x2000101
RENAME = 0x400
FAN_CLASS_CONTENT = 0x4
CLEAN = b"nothing to see here\n" * 100


def fanotify_unusable():
    """Why fanotify cannot be used here, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.fanotify_init(FAN_CLASS_CONTENT, os.O_RDONLY)
    if fd < 0:
        return "fanotify_init: " + os.strerror(ctypes.get_errno())
    os.close(fd)
    return None


def processes(program):
    """(pid, (real uid, effective uid)) of each process running program."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry) != program:
                continue
            with open("/proc/%s/status" % entry) as f:
                uid = next(tuple(int(n) for n in line.split()[1:3]) for line in f
                           if line.startswith("Uid:"))
        except (OSError, StopIteration):
            continue
        found.append((int(entry), uid))
    return found


def marks_placed(pid):
    """Whether the process holds a fanotify descriptor with an inode mark."""
    fdinfo = "/proc/%d/fdinfo" % pid
    try:
        for name in os.listdir(fdinfo):
            with open(os.path.join(fdinfo, name)) as f:
                if "fanotify ino:" in f.read():
                    return True
    except OSError:
        return False
    return False


def debug_trace():
    """The debug trace written by a stopped daemon."""
    found = [os.path.join(root, "dd.txt") for root, _, files in os.walk("/var/opt/zorv")
             if "dd.txt" in files]
    if len(found) != 1:
        raise AssertionError("dd.txt: %s" % found)
    with open(found[0]) as f:
        return f.read()


def threat_records():
    """The bodies of the threat log's records, read with disklog_dump."""
    dump = os.path.join(BUILD_DIR, "tests", "daemon", "disklog_dump")
    done = subprocess.run([dump, os.path.join(install_tree.MODULES, "threatlog.dat")],
                          capture_output=True, timeout=WAIT, check=True)
    return [bytes.fromhex(json.loads(line)["body"]) for line in done.stdout.decode().splitlines()]


def refused(path):
    """Whether opening the file is refused (EPERM); other failures raise."""
    try:
        open(path, "rb").close()
    except PermissionError as error:
        if error.errno != errno.EPERM:
            raise
        return True
    return False


def write(path, content):
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, 0o644)


# The machines' policy that an install type with guest protection applies
# to local scans too.
POLICY = {"plugins.fac.profile": FAC_PROFILE,
          "plugins.sva.vm_defaults": {"plugins": {"fac": {"profile": FAC_PROFILE}}}}


def fac_settings(watched):
    return dict(POLICY, **{"plugins.fac.settings.enabled": True,
            "plugins.fac.settings.type": 1,
            "plugins.fac.settings.scanner_enabled": True,
            "plugins.fac.settings.events.open": True,
            "plugins.fac.settings.events.exec": False,
            "plugins.fac.settings.ctl_incl": [watched],
            "plugins.fac.settings.ctl_excl": [],
            "plugins.fac.settings.clean_file_cache.enabled": True,
            "plugins.fac.settings.clean_file_cache.size": 1000,
            "daemon.settings.dbg": True})


def start_with_agent(test, watched):
    """The daemon with trov_fac watching the directory; its pid."""
    daemon = running_daemon.RunningDaemon(BUILD_DIR, settings=fac_settings(watched),
                                          product=PRODUCT, programs=["trov_fac"])
    test.addCleanup(running_daemon.kill_leftovers)
    daemon.start()
    daemon.wait_started(agent="fac")
    agent = install_tree.LIB + "/trov_fac"
    pid = wait_for(lambda: processes(agent) and processes(agent)[0][0], "the running trov_fac")
    wait_for(lambda: marks_placed(pid), "trov_fac's marks")
    return daemon, pid


class OnAccessAgent(unittest.TestCase):
    def setUp(self):
        reason = fanotify_unusable()
        if reason:
            self.skipTest(reason)
        self.watched = tempfile.mkdtemp(prefix="fac-watched-", dir="/run")
        self.addCleanup(shutil.rmtree, self.watched, True)

    def test_infected_open_is_denied_and_a_clean_file_is_cached(self):
        infected = os.path.join(self.watched, "standard.txt")
        clean = os.path.join(self.watched, "clean.txt")
        write(infected, TEST_STRING)
        write(clean, CLEAN)
        # Files changed in the current second are not cached.
        time.sleep(1.1)
        daemon, agent_pid = start_with_agent(self, self.watched)

        # The manager's real user is the restricted one; the agent keeps its
        # effective root, trov_scache switches wholly.
        nobody = pwd.getpwnam("nobody").pw_uid
        self.assertEqual(processes(install_tree.LIB + "/trov_fac"), [(agent_pid, (nobody, 0))])
        scache = processes(install_tree.LIB + "/trov_scache")
        self.assertEqual([uid for _, uid in scache], [(nobody, nobody)])

        with self.assertRaises(PermissionError) as denied:
            open(infected, "rb").close()
        self.assertEqual(denied.exception.errno, errno.EPERM)
        # The record names the file the agent named, not the descriptor the
        # scanner read it through.
        record = wait_for(lambda: [r for r in threat_records() if b"T\0e\0s\0t\0" in r],
                          "the threat-log record")[-1]
        self.assertIn(infected.encode("utf-16-le"), record)
        self.assertNotIn("/dev/fd/".encode("utf-16-le"), record)
        for _ in range(2):
            with open(clean, "rb") as f:
                self.assertEqual(f.read(), CLEAN)

        self.assertEqual(daemon.stop(), 0)
        trace = debug_trace()
        cached = [line for line in trace.splitlines()
                  if clean in line and line.endswith("chk=1): cached clean")]
        self.assertEqual(len(cached), 1, trace)


    def test_the_agent_comes_back_to_a_restarted_scanner(self):
        infected = os.path.join(self.watched, "standard.txt")
        write(infected, TEST_STRING)
        daemon, agent_pid = start_with_agent(self, self.watched)
        self.assertTrue(refused(infected))
        scanner = daemon.scanner_pid()
        os.kill(scanner, signal.SIGKILL)
        wait_for(lambda: daemon.scanner_pid() not in (None, scanner) and daemon.answers_ping(),
                 "the restarted scanner")
        wait_for(lambda: refused(infected), "a refused open through the new scanner")
        self.assertEqual([pid for pid, _ in processes(install_tree.LIB + "/trov_fac")],
                         [agent_pid], "the same agent, connected again")
        self.assertEqual(daemon.stop(), 0)

    def test_the_status_says_protection_is_off_once_the_agent_is_gone(self):
        daemon, agent_pid = start_with_agent(self, self.watched)
        client = daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=GUI, name="gui", timeout=WAIT)

        def protection():
            client.send(STATUS, handle=5)
            return client.wait_for(STATUS, WAIT).word(25)

        def security_word():
            client.send(SECURITY, handle=6)
            return client.wait_for(SECURITY, WAIT).word(6)
        wait_for(lambda: protection() == 1, "protection on with the agent")
        before = security_word()
        self.assertTrue(before & ONACCESS_ACTIVE, hex(before))
        # The agent the manager starts in its place ends at once with a
        # status it does not restart.
        agent = install_tree.LIB + "/trov_fac"
        with open(agent + ".new", "w") as f:
            f.write("#!/bin/sh\nexit 5\n")
        os.chmod(agent + ".new", 0o755)
        os.rename(agent + ".new", agent)
        os.kill(agent_pid, signal.SIGKILL)
        # The agent's going alone recomputes the word: it comes unasked to
        # the desktop client, and the word asked for and the status message
        # agree with it.
        pushed = client.wait_for(SECURITY, WAIT)
        self.assertEqual(pushed.words[:2], [48, SECURITY])
        self.assertEqual(pushed.word(6), before & ~(ONACCESS_ACTIVE | TAKES_ACTION))
        self.assertEqual(security_word(), pushed.word(6))
        self.assertEqual(protection(), 0)
        self.assertEqual(daemon.stop(), 0)

    def test_the_real_time_switch_reaches_the_running_agent(self):
        infected = os.path.join(self.watched, "standard.txt")
        write(infected, TEST_STRING)
        daemon, _ = start_with_agent(self, self.watched)
        self.assertTrue(refused(infected))
        client = daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=CLI, name="cli", timeout=WAIT)
        for value, now_refused in ((0, False), (1, True)):
            client.send(REALTIME_SWITCH, handle=value + 1, words={6: value})
            reply = client.wait_for(REALTIME_SWITCH, WAIT)
            self.assertEqual((reply.handle, reply.word(5)), (value + 1, 0))
            wait_for(lambda: refused(infected) == now_refused,
                     "opens %s after switch %d" % ("refused" if now_refused else "allowed", value))
        self.assertEqual(daemon.stop(), 0)


def scan_frame(path, display, flags, stamp):
    """An on-access scan request naming path (no descriptor); without a
    display name the scanner names the object by its path."""
    strings = {7: path}
    if display:
        strings[8] = display
    return dict(handle=stamp, component=ONACCESS,
                words={6: flags, 19: stamp & 0xFFFFFFFF, 20: stamp >> 32, 22: 0},
                strings=strings)


class RenameTracking(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, product=PRODUCT, settings=dict(
            POLICY, **{"daemon.settings.dbg": True,
                       "daemon.settings.syslog.log_format_summ": SUMM}))
        cls.daemon.start()
        cls.daemon.wait_started()

    @classmethod
    def tearDownClass(cls):
        running_daemon.kill_leftovers()

    def ask(self, client, fields):
        client.send(SCAN, **fields)
        reply = client.wait_for(SCAN, WAIT)
        self.assertEqual(reply.handle, fields["handle"])
        return reply

    def unprivileged(self):
        address = daemon_client.socket_address(self.daemon.block().socket_name)
        client = Adopted(connect_as(pwd.getpwnam("nobody").pw_uid, address))
        self.addCleanup(client.close)
        return client

    def test_a_privileged_peers_rename_rescans_the_kept_request(self):
        base = tempfile.mkdtemp(prefix="fac-rename-", dir="/run")
        os.chmod(base, 0o755)
        self.addCleanup(shutil.rmtree, base, True)
        root = self.daemon.client()
        self.addCleanup(root.close)
        cases = []  # (new path, reported by a privileged peer)
        for stamp, (name, client) in enumerate((("kept-by-root", root),
                                                ("kept-by-nobody", self.unprivileged())),
                                               start=100):
            old_dir, new_dir = os.path.join(base, name), os.path.join(base, name + "-moved")
            os.mkdir(old_dir)
            path = os.path.join(old_dir, "standard.txt")
            write(path, TEST_STRING)
            # The infected scan's request is kept for a later re-scan.
            self.assertEqual(self.ask(root, scan_frame(path, None, OPEN_EVENT, stamp)).word(7),
                             300)
            os.rename(old_dir, new_dir)
            self.ask(client, scan_frame(new_dir, old_dir, RENAME, stamp + 100))
            cases.append((os.path.join(new_dir, "standard.txt"), client is root))

        moved = cases[0][0]
        wait_for(lambda: "name=\"%s\"" % moved in self.daemon.syslog(), "the re-scan of " + moved)
        self.assertEqual(self.daemon.stop(), 0)
        trace = debug_trace()
        for path, rescanned in cases:
            self.assertEqual(path in self.daemon.syslog(), rescanned, path)
            self.assertEqual(bool(re.search(r"ScanInternal\(%s\b" % re.escape(path), trace)),
                             rescanned, (path, trace))


    def test_a_kept_descriptors_rescan_is_recorded_under_its_new_path(self):
        """As the agent asks: the file's descriptor, its path as the name."""
        base = tempfile.mkdtemp(prefix="fac-rename-fd-", dir="/run")
        self.addCleanup(shutil.rmtree, base, True)
        old_dir, new_dir = os.path.join(base, "kept"), os.path.join(base, "moved")
        os.mkdir(old_dir)
        path = os.path.join(old_dir, "standard.txt")
        write(path, TEST_STRING)
        root = self.daemon.client()
        self.addCleanup(root.close)
        fields = dict(scan_frame(path, path, OPEN_EVENT, 1000), strings={8: path})
        with open(path, "rb") as f:
            root.send(SCAN, fd=f.fileno(), **fields)
            self.assertEqual(root.wait_for(SCAN, WAIT).word(7), 300)
        os.rename(old_dir, new_dir)
        self.ask(root, scan_frame(new_dir, old_dir, RENAME, 1100))
        moved = os.path.join(new_dir, "standard.txt").encode("utf-16-le")
        wait_for(lambda: [r for r in threat_records() if moved in r], "the re-scan's record")


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
