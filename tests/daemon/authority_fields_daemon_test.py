#!/usr/bin/python3
"""Fields that speak for another component, and what a client without
privileges (uid 65534) can make the scanner keep, against the real
trov_daemon of the build tree in the root sandbox's daemon mode:

- an update request's management command (word 7) and cache clearing
  (word 8), and a session begin's command reference (word 12) and guest
  machine (word 13), are refused unless the daemon's own connection, the
  guest agent or a privileged client sets them; the management agent
  ("zalg2", simulated by mgmt_agent) receives nothing for a refused one;
- one requester has at most one update run waiting; more requests join it;
- the copy a profile saves of a scanned object keeps its holes, and on a
  full temporary folder stops at the first failed write, leaves no part of
  a copy and writes one event.

After each row the scanner keeps its pid, and root's ping and session begin
on a new connection are answered within the deadline.

Usage: authority_fields_daemon_test.py --build-dir DIR [TEST...]"""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import feature_daemon_test  # noqa: E402
import mgmt_agent  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import update_server  # noqa: E402
from mgmt_commands_daemon_test import task_statuses  # noqa: E402
from mgmt_daemon_test import welcomed  # noqa: E402
from peer_paths_daemon_test import ensure_account  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from scache_daemon_test import Adopted, connect_as, NOBODY  # noqa: E402
from update_runs_daemon_test import Listener  # noqa: E402

BUILD_DIR = None
CONFIGURED = "trovauth"
CHECK, UPDATE, CANCEL, SCAN, SESSION_BEGIN, SESSION_END, STATS = 1, 5, 6, 4, 12, 13, 16
TASK_STATUS = 122
ONDEMAND, GUI, CLI = 0x2000100, 0x200010F, 0x2000101
DAEMON_KIND = 0x2000120
ZALG2 = mgmt_agent.KINDS["zalg2"]
REFUSED = 0x1510007B
COPY_WRITE_EVENT = "0x1510005E"
COPY_EVENTS = ("0x1510005A", COPY_WRITE_EVENT, "0x15100054")
# Message 122: an update run's kind, a task's running state, the idle marker.
UPDATE_TASK, RUNNING, IDLE_TASK, DONE = 1, 2, 0, 0
DOWNLOADING = 3
ANSWERED_WITHIN = 5
MIB = 1024 * 1024
SMALL_TMP = 8 * MIB
OBJECT_SIZE = 64 * MIB
# A copy of the sparse object holds its one data block, not its size.
SPARSE_COPY_MOST = MIB
FILES = "/run/authority-files"
PREFIX = "trovsaved"
COPY_PROFILE = "@Saved copies"
PROFILE = "@Smart scan"
PROFILE_SETTINGS = {
    "action_av": {"action": 0, "infected": 1, "notscanned": 0, "deleted": 0},
    "ts_limits": {"obj_max_size": 0, "archive_max_level": 10, "archive_max_size": 0,
                  "archive_timeout": 0},
    "ts_targets": {"obj_files": 1, "obj_archives": 1, "obj_mime": 1, "obj_mailbox": 1,
                   "obj_rtp": 1, "obj_sfx": 1, "obj_boots": 1, "ext": [], "ext_exclude": []},
}
PROFILES = [{"name": PROFILE, "settings": PROFILE_SETTINGS},
            {"name": COPY_PROFILE, "settings": dict(PROFILE_SETTINGS, scan_obj_save=PREFIX)}]
REQUESTS_PER_ROW = 10
QUIET_SECONDS = 2


class AuthorityFields(running_daemon.DaemonTestCase):
    user = CONFIGURED

    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    @classmethod
    def setUpClass(cls):
        cls.configured_uid = ensure_account(CONFIGURED)
        cls.server = None
        settings = {"scan.ondemand.profile": PROFILES}
        if update_server.available(BUILD_DIR):
            cls.server = update_server.UpdateServer(BUILD_DIR)
            cls.server.start()
            settings = cls.server.settings(**settings)
        cls.settings = settings
        try:
            super().setUpClass()
        except BaseException:
            if cls.server:
                cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if cls.server:
                cls.server.stop()

    def setUp(self):
        os.makedirs(FILES, exist_ok=True)
        os.chmod(FILES, 0o755)
        self.addCleanup(shutil.rmtree, FILES, True)
        self.zalg2 = mgmt_agent.Agent.connect(self.daemon, "zalg2", timeout=WAIT)
        self.addCleanup(self.zalg2.close)
        welcomed(self.zalg2)
        self.markers = 0

    def client(self, uid=NOBODY, component=CLI):
        if uid == 0:
            client = self.daemon.client()
        else:
            address = daemon_client.socket_address(self.daemon.block().socket_name)
            client = Adopted(connect_as(uid, address))
        self.addCleanup(client.close)
        client.connection_check(component=component, name="authority", timeout=WAIT)
        client.component = component
        return client

    def answer(self, client, msg_type, handle, words=None, strings=None):
        """Sends a request and a ping after it; the reply to the request
        (None when it got none before the ping's answer)."""
        client.send(msg_type, handle=handle, component=client.component, words=words,
                    strings=strings)
        client.send(CHECK, handle=handle + 1, component=client.component)
        got = None
        while True:
            reply = client.receive(WAIT)
            if reply.fd >= 0:
                os.close(reply.fd)
            if reply.type == CHECK and reply.handle == handle + 1:
                return got
            if reply.type == msg_type and reply.handle == handle:
                got = reply

    def update(self, client, handle, command=None, clear=0):
        strings = {7: command} if command else None
        return self.answer(client, UPDATE, handle, words={6: handle, 8: clear, 9: 0},
                           strings=strings)

    def session_begin(self, client, handle, command=None, machine=None, begins=False):
        """The reply to a session begin; one that begins is waited for, as
        another worker may answer the ping after it first."""
        strings = {}
        if command is not None:
            strings[12] = command
        if machine is not None:
            strings[13] = machine
        words = {index: 0 for index in range(6, 14) if index not in strings}
        if not begins:
            return self.answer(client, SESSION_BEGIN, handle, words=words, strings=strings)
        client.send(SESSION_BEGIN, handle=handle, component=client.component, words=words,
                    strings=strings)
        return client.wait_for(SESSION_BEGIN, WAIT)

    def assert_refused(self, reply, msg_type):
        self.assertIsNotNone(reply, "no answer")
        self.assertEqual((reply.type, feature_daemon_test.error_event(reply)),
                         (msg_type, REFUSED), reply)

    def commands_until_marker(self):
        """The command UUIDs of the task statuses zalg2 gets before a marker
        status that a fresh root reporter sends now."""
        self.markers += 1
        marker = "marker-%d" % self.markers
        with mgmt_agent.Agent.connect(self.daemon, "cli", timeout=WAIT) as reporter:
            reporter.report_task(1, marker, ZALG2)
            reporter.next_of(101, WAIT)
        seen = []
        while True:
            statuses = task_statuses(self.zalg2.next_document(WAIT).plist())
            commands = [command for command, _ in statuses]
            if marker in commands:
                return seen + commands[:commands.index(marker)]
            seen += commands

    def statuses_of(self, command):
        """The task statuses zalg2 gets for command until it ends."""
        statuses = []
        while not statuses or statuses[-1] not in (1, 2):
            statuses += [status for got, status in
                         task_statuses(self.zalg2.next_document(WAIT).plist()) if got == command]
        return statuses

    def assert_served(self, pid):
        """The scanner kept its pid; root's ping and session begin on a new
        connection are answered within the deadline."""
        self.assertEqual(self.daemon.scanner_pid(), pid, "the scanner kept its pid")
        with self.daemon.client() as root:
            root.connection_check(component=ONDEMAND, name="sci", timeout=ANSWERED_WITHIN)
            root.send(SESSION_BEGIN, handle=91, component=ONDEMAND, name=PROFILE,
                      words={index: 0 for index in range(6, 14)})
            begun = root.wait_for(SESSION_BEGIN, ANSWERED_WITHIN)
            self.assertEqual(begun.word(5), 0, begun)
            self.assertNotEqual(begun.word(7), 0, "root's session began")
            root.send(SESSION_END, handle=92, component=ONDEMAND,
                      words={6: 0, 7: begun.word(6), 8: begun.word(7)})
            root.wait_for(SESSION_END, ANSWERED_WITHIN)

    def row(self, what, run):
        with self.subTest(what):
            pid = self.daemon.scanner_pid()
            run()
            self.assert_served(pid)

    def test_fields_that_speak_for_another_component(self):
        def refused_command():
            nobody = self.client()
            self.assert_refused(self.update(nobody, 10, command="cmd-nobody"), UPDATE)
            nobody.close()
            self.assertEqual(self.commands_until_marker(), [])

        def refused_from_another_kind_of_the_configured_user():
            configured = self.client(self.configured_uid, component=ONDEMAND)
            self.assert_refused(self.update(configured, 12, command="cmd-sci"), UPDATE)
            self.assertEqual(self.commands_until_marker(), [])

        def accepted(uid, component, command):
            def run():
                client = self.client(uid, component=component)
                self.assertIsNone(self.update(client, 14, command=command), "no answer")
                self.assertEqual(self.statuses_of(command)[0], 0, "the run started")
            return run

        def refused_clearing():
            self.assert_refused(self.update(self.client(), 16, clear=1), UPDATE)

        def refused_session_field(command, machine):
            def run():
                nobody = self.client(component=ONDEMAND)
                self.assert_refused(self.session_begin(nobody, 18, command, machine),
                                    SESSION_BEGIN)
                nobody.close()
                self.assertEqual(self.commands_until_marker(), [])
            return run

        def root_names_a_guest():
            root = self.client(0, component=ONDEMAND)
            begun = self.session_begin(root, 20, "cmd-root-session", "guest-1", begins=True)
            self.assertEqual(begun.word(5), 0, "not refused: %r" % begun)

        rows = [
            ("a management command from uid 65534", refused_command),
            ("a management command from the configured user as \"sci\"",
             refused_from_another_kind_of_the_configured_user),
            ("a management command from the daemon's own kind",
             accepted(self.configured_uid, DAEMON_KIND, "cmd-daemon-kind")),
            ("a management command from root", accepted(0, CLI, "cmd-root")),
            ("clearing the caches from uid 65534", refused_clearing),
            ("a session's command reference from uid 65534",
             refused_session_field("cmd-session", None)),
            ("a session's guest machine from uid 65534", refused_session_field(None, "guest-1")),
            ("both from uid 65534", refused_session_field("cmd-session", "guest-1")),
            ("both from root", root_names_a_guest),
        ]
        for what, run in rows:
            self.row(what, run)
        self.assertFalse([got for got in self.zalg2.received if "cmd-nobody" in (got.text or "")])

    def test_one_waiting_update_run_per_requester(self):
        if not self.server:
            self.skipTest("the build made no signed test update tree")
        gui = Listener(self.client(0, component=GUI))

        def run():
            self.server.stall()
            # Its connection's worker runs the queue: nothing more on it.
            self.client(0).send(UPDATE, handle=30, component=CLI, words={6: 30, 8: 0, 9: 0})
            gui.until(lambda g: DOWNLOADING in g.phases(), "the stalled download")
            nobody = self.client()
            for handle in range(40, 40 + 2 * REQUESTS_PER_ROW, 2):
                self.assertIsNone(self.update(nobody, handle))
            # Workers take one user's requests in order: once a statistics
            # request after them is answered, the updates are queued.
            nobody.send(STATS, handle=60, component=nobody.component)
            while nobody.receive(WAIT).type != STATS:
                pass
            # Root is a requester of its own: its second run waits too.
            self.assertIsNone(self.update(self.client(0), 32))
            self.server.release()
            self.client(0).send(CANCEL, handle=6, component=CLI)
            # Three runs: the stalled one, one for all of uid 65534's requests
            # and root's second. The cancel may find the stalled run already
            # ended and stop the next one instead, after which a request still
            # on its way makes one waiting run more; without the bound every
            # request is a run of its own (12).
            def started(g):
                return [task for task in g.tasks() if task == (UPDATE_TASK, RUNNING)]
            gui.until(lambda g: len(started(g)) >= 3 and g.tasks()[-1] == (IDLE_TASK, DONE),
                      "the idle marker after three runs")
            self.assertLessEqual(len(started(gui)), 4, gui.tasks())
        self.row("%d update requests of uid 65534 while a run stalls" % REQUESTS_PER_ROW, run)

    def small_tmp(self):
        # Small pages whatever the machine's default: a huge page would give
        # the copy's one data block 2 MiB.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=1777,huge=never" % SMALL_TMP,
                        "authority-tmp", "/tmp"], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", "/tmp"], check=True)

    def object_of_nobody(self, name, data_bytes):
        """A 64 MiB file of uid 65534 holding data_bytes of data from its
        start, the rest a hole."""
        path = os.path.join(FILES, name)
        with open(path, "wb") as f:
            chunk = b"\x5a" * MIB
            for _ in range(data_bytes // MIB):
                f.write(chunk)
            f.write(b"\x5a" * (data_bytes % MIB))
            f.truncate(OBJECT_SIZE)
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, 0o600)
        return path

    def saved_copies(self):
        return [os.path.join("/tmp", name) for name in os.listdir("/tmp")
                if name.startswith(PREFIX + ".")]

    def scan_with_copy(self, path):
        nobody = self.client(component=ONDEMAND)
        nobody.send(SCAN, handle=50, component=ONDEMAND, name=COPY_PROFILE,
                    words={6: 0, 22: 0}, strings={7: path})
        reply = nobody.wait_for(SCAN, WAIT)
        self.assertEqual(reply.word(5), 0, "the scan's answer: %r" % reply)
        return reply

    def copy_events(self, mark):
        return [line for line in self.daemon.syslog()[mark:].splitlines()
                if any(event in line for event in COPY_EVENTS)]

    def test_saved_copies_cost_what_the_object_holds(self):
        self.small_tmp()

        def sparse():
            path = self.object_of_nobody("sparse", 4096)
            mark = len(self.daemon.syslog())
            self.scan_with_copy(path)
            copies = self.saved_copies()
            self.assertEqual(len(copies), 1, copies)
            status = os.stat(copies[0])
            self.assertEqual(status.st_size, OBJECT_SIZE)
            self.assertLess(status.st_blocks * 512, SPARSE_COPY_MOST, "copied as holes")
            with open(copies[0], "rb") as f:
                self.assertEqual(f.read(8192), b"\x5a" * 4096 + b"\0" * 4096)
            self.assertEqual(self.copy_events(mark), [])
            os.unlink(copies[0])

        def full():
            path = self.object_of_nobody("data", OBJECT_SIZE)
            mark = len(self.daemon.syslog())
            self.scan_with_copy(path)
            self.assertEqual(self.saved_copies(), [], "no part of a copy left")
            sandboxed.wait_for(lambda: self.copy_events(mark), "the copy's event")
            # A second event would follow the first: give it time to come.
            time.sleep(QUIET_SECONDS)
            events = self.copy_events(mark)
            self.assertEqual(len(events), 1, events)
            self.assertIn(COPY_WRITE_EVENT, events[0])
            free = os.statvfs("/tmp")
            self.assertGreater(free.f_bavail * free.f_frsize, SMALL_TMP - MIB)

        self.row("a saved copy of a 64 MiB sparse file on an 8 MiB /tmp", sparse)
        self.row("a saved copy of a 64 MiB file of data on an 8 MiB /tmp", full)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    feature_daemon_test.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
