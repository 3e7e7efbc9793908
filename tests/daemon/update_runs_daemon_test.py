#!/usr/bin/python3
"""Real detection-module update runs of the running daemon against the
loopback nginx of update_server.py in the root sandbox: the progress and
task messages GUI and "ctl" clients get, the modules installed and
reloaded, two updates back to back, a cancel during a stalled download,
packages answering 404 or 500, refused at installation, or cut part-way and
replaced on the server, each failing a run and arriving with the next,
rollback, pause and resume, the requests answered from the progress record,
the task status a management agent gets, the rollback settings in the
engine's backup settings, and --modules-info.

Usage: update_runs_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import feature_daemon_test  # noqa: E402
import install_tree  # noqa: E402
import mgmt_agent  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scheduler_daemon_test  # noqa: E402
import update_server  # noqa: E402
from mgmt_commands_daemon_test import task_statuses  # noqa: E402
from mgmt_daemon_test import welcomed  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
GUI = 0x200010F
CTL = 0x2000600
CLI = 0x2000101
NOBODY = 65534
PROGRESS = 5
TASK_STATUS = 122
STATE = 79
CLEAR_FILES = 24
STARTED, FINISHED, FAILED, DOWNLOADING, INSTALLING, STOPPED = 0, 1, 2, 3, 4, 5
ENDS = (FINISHED, FAILED, STOPPED)
# Task kinds and states of message 122.
IDLE, UPDATE, ROLLBACK, RESUME = 0, 1, 2, 3
RUNNING, DONE, NOT_DONE = 2, 0, 1
NO_BACKUP_MESSAGE = 0x0E000052
# The messages of results 8451 (404), 8452 (500), 4353 (signature refused)
# and 0x5003 (too soon after the last update).
NOT_FOUND_MESSAGE = 0x0E00003B
SERVER_ERROR_MESSAGE = 0x0E00003C
SIGNATURE_MESSAGE = 0x0E00002B
TOO_SOON_MESSAGE = 0x0E000055
REFUSED = 0x1510007B
MODULES_NOT_LOADED = "0x1510000C"
SAVE_FAILED = "0x15100019"
BACKUP_CONFIG = install_tree.MODULES + "/data/backup/config.xml"
UPDATE_FILES = install_tree.MODULES + "/data/updfiles"
NO_END = 0x7FFFFFFFFFFFFFFF
JSONRPC = 2048
VALUES_SET = 2


class Listener:
    """The messages one client got so far."""

    def __init__(self, client):
        self.client = client
        self.seen = []

    def until(self, want, what, seconds=WAIT):
        deadline = time.monotonic() + seconds
        while not want(self):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; progress %s, tasks %s"
                                     % (what, self.phases(), self.tasks()))
            try:
                message = self.client.receive(left)
            except TimeoutError:
                continue
            if message.fd >= 0:
                os.close(message.fd)
            self.seen.append(message)
        return self

    def progress(self):
        return [m for m in self.seen if m.type == PROGRESS]

    def phases(self):
        return [m.word(6) for m in self.progress()]

    def ends(self):
        return [p for p in self.phases() if p in ENDS]

    def tasks(self):
        return [(m.word(6), m.word(7)) for m in self.seen if m.type == TASK_STATUS]

    def idle(self):
        return (IDLE, DONE) in self.tasks()


def words(message, first, last):
    return [message.word(i) for i in range(first, last + 1)]


class UpdateDaemon(unittest.TestCase):
    """A fresh installation and daemon per class, updating from its own
    server, with the class's own settings added."""

    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        if not update_server.available(BUILD_DIR):
            raise unittest.SkipTest("the build made no signed test update tree")
        cls.server = update_server.UpdateServer(BUILD_DIR)
        cls.server.start()
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR,
                                                  settings=cls.server.settings(**cls.SETTINGS))
        try:
            cls.daemon.start()
            cls.daemon.wait_started()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.daemon.process and cls.daemon.process.poll() is None:
                cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()
            cls.server.stop()

    def client(self, component=CLI, uid=0):
        if uid == 0:
            client = self.daemon.client()
        else:
            address = daemon_client.socket_address(self.daemon.block().socket_name)
            client = scheduler_daemon_test.Adopted(
                scheduler_daemon_test.connect_as(uid, address))
        self.addCleanup(client.close)
        client.connection_check(component=component, name="update_test", timeout=WAIT)
        return client

    def listener(self, component):
        return Listener(self.client(component))

    @staticmethod
    def update(client, identifier=None):
        strings = {7: identifier} if identifier else {}
        client.send(5, handle=5, component=CLI, words={6: 0, 8: 0, 9: 0}, strings=strings)

    @staticmethod
    def rollback(client, seconds):
        duration = seconds & 0xFFFFFFFFFFFFFFFF
        client.send(77, handle=77, component=CLI,
                    words={6: duration & 0xFFFFFFFF, 7: duration >> 32})

    def write(self, client, values):
        request = {"method": "_CE.rpc_api.screen_values_set", "id": 7,
                   "params": {"values": values, "major": 65538, "minor": 327680,
                              "product": "trov_linux"}}
        client.send(JSONRPC, handle=7, words={6: VALUES_SET}, strings={7: json.dumps(request)})
        reply = client.wait_for(JSONRPC, WAIT)
        self.assertEqual(reply.word(5), 0, reply.data)
        self.assertIsNone(json.loads(reply.string(7))["error"])

    def answer(self, client, request_type, reply_type):
        client.send(request_type, handle=request_type, component=CLI)
        while True:
            reply = client.receive(WAIT)
            if reply.type == reply_type and reply.handle == request_type:
                return reply


class AnUpdateRun(UpdateDaemon):
    def test_installs_the_served_modules_telling_gui_every_phase_and_ctl_the_end(self):
        gui, ctl = self.listener(GUI), self.listener(CTL)
        mark = len(running_daemon.syslog())
        self.update(self.client())
        gui.until(Listener.idle, "the idle marker")
        phases = gui.phases()
        self.assertEqual((phases[0], phases[-1]), (STARTED, FINISHED), phases)
        self.assertTrue(set(phases[1:-1]) <= {DOWNLOADING, INSTALLING}, phases)
        downloads = [words(m, 7, 8) for m in gui.progress() if m.word(6) == DOWNLOADING]
        self.assertTrue(downloads, phases)
        for done, expected in downloads:
            self.assertLessEqual(done, expected, downloads)
        self.assertEqual(downloads[-1][0], downloads[-1][1], "every byte arrived")
        self.assertEqual(gui.tasks(), [(UPDATE, RUNNING), (UPDATE, DONE), (IDLE, RUNNING),
                                       (IDLE, DONE)])
        ctl.until(lambda c: c.ends(), "the end at the ctl client")
        self.assertEqual(ctl.phases(), [FINISHED])
        self.assertEqual(ctl.tasks(), [])
        for name in ("zm001_64.dat", "zm002_64.dat"):
            self.assertTrue(os.path.exists(os.path.join(install_tree.MODULES, name)), name)
        # The engine took the new module set.
        self.assertNotIn(MODULES_NOT_LOADED, running_daemon.syslog()[mark:])

        # 21 and 79 answer from the record.
        root = self.client()
        self.assertEqual(self.answer(root, 21, PROGRESS).word(6), FINISHED)
        self.assertEqual(self.answer(root, 79, STATE).word(6), FINISHED)

    def test_rollback_settings_reach_the_backup_settings(self):
        root = self.client()
        mark = len(running_daemon.syslog())
        for enabled, snapshots in ((False, 5), (True, 3)):
            with self.subTest(enabled=enabled, snapshots=snapshots):
                self.write(root, {"daemon.settings.rollback.enabled": enabled,
                                  "daemon.settings.rollback.num_snapshots": snapshots})
                want = ['NAME="SnapshotCount" VALUE="%d"' % snapshots,
                        'NAME="BackupEnabled" VALUE="%d"' % enabled]
                sandboxed.wait_for(lambda: all(w in read_text(BACKUP_CONFIG) for w in want),
                                   "the backup settings")
        # Root's, in root's data tree: the restricted user cannot rewrite it.
        info = os.stat(BACKUP_CONFIG)
        self.assertEqual(info.st_uid, 0)
        self.assertEqual(info.st_mode & 0o022, 0)
        self.assertNotIn(SAVE_FAILED, running_daemon.syslog()[mark:])


class Requests(UpdateDaemon):
    def test_an_identified_update_reports_its_task_status_to_zalg2(self):
        zalg2 = mgmt_agent.Agent.connect(self.daemon, "zalg2", timeout=WAIT)
        self.addCleanup(zalg2.close)
        welcomed(zalg2)
        self.update(self.client(), identifier="task-7")
        statuses = []
        while not statuses or statuses[-1] not in (1, 2):
            doc = zalg2.next_document(WAIT).plist()
            statuses += [s for c, s in task_statuses(doc) if c == "task-7"]
        self.assertEqual(statuses, [0, 1])

    def test_clearing_the_update_files_replies_their_path(self):
        # As the update client leaves them: the restricted user's.
        os.makedirs(os.path.join(UPDATE_FILES, "stale"), exist_ok=True)
        for path in (UPDATE_FILES, os.path.join(UPDATE_FILES, "stale")):
            os.chown(path, NOBODY, NOBODY)
        reply = self.answer(self.client(), CLEAR_FILES, CLEAR_FILES)
        # The path follows the six header words.
        self.assertEqual(reply.data[24:].split(b"\0")[0].decode(), UPDATE_FILES, reply.data)
        self.assertFalse(os.path.exists(UPDATE_FILES))


    def test_the_backup_configuration_requests_are_refused(self):
        client = self.client()
        for request_type in (80, 81):
            with self.subTest(request_type):
                client.send(request_type, handle=request_type, component=CLI)
                reply = client.wait_for(request_type, WAIT)
                self.assertEqual(feature_daemon_test.error_event(reply), REFUSED)


class StalledDownload(UpdateDaemon):
    def test_a_second_update_waits_and_a_cancel_ends_the_stalled_one(self):
        gui, ctl = self.listener(GUI), self.listener(CTL)
        self.server.stall()
        first, second = self.client(), self.client()
        self.update(first)
        gui.until(lambda g: DOWNLOADING in g.phases(), "the download")
        self.update(second)
        # The second requester is served again at once: its update waits.
        second.connection_check(handle=2, component=CLI, timeout=WAIT)
        # Cancel, clearing the files, rollback and resume are not for level 0.
        nobody = self.client(uid=NOBODY)
        for request_type in (6, 24, 77, 78):
            nobody.send(request_type, handle=request_type, component=CLI, words={6: 0, 7: 0})
            reply = nobody.wait_for(request_type, WAIT)
            self.assertEqual(feature_daemon_test.error_event(reply), REFUSED, request_type)
        self.assertEqual(gui.ends(), [], "the run went on")
        self.assertTrue(os.path.isdir(UPDATE_FILES))
        self.server.release()
        self.client().send(6, handle=6, component=CLI)
        gui.until(Listener.idle, "the idle marker")
        self.assertEqual(gui.ends(), [STOPPED, FINISHED], gui.phases())
        ctl.until(lambda c: len(c.ends()) == 2, "both ends at the ctl client")
        self.assertEqual(ctl.phases(), [STOPPED, FINISHED])
        tasks = gui.tasks()
        self.assertEqual([tasks[0], tasks[2:]],
                         [(UPDATE, RUNNING), [(UPDATE, RUNNING), (UPDATE, DONE),
                                              (IDLE, RUNNING), (IDLE, DONE)]], tasks)


class FailedDownloads(UpdateDaemon):
    # At most one update an hour: only a run that succeeded counts.
    SETTINGS = {"daemon.settings.update.minimal_update_interval": 3600}

    def run_update(self, gui, root, what):
        gui.seen = []
        self.update(root)
        gui.until(Listener.idle, what)
        return gui.progress()[-1]

    def test_a_package_not_served_fails_the_run_and_the_next_scheduled_run_fetches_it(self):
        gui, root = self.listener(GUI), self.client()
        before = module_files()
        for prefix, message in ((update_server.GONE, NOT_FOUND_MESSAGE),
                                (update_server.BROKEN, SERVER_ERROR_MESSAGE)):
            with self.subTest(prefix):
                self.server.move("engine645.zup", prefix)
                end = self.run_update(gui, root, "the failed update")
                self.assertEqual((end.word(6), end.word(13)), (FAILED, message), gui.phases())
                self.assertEqual(gui.tasks(), [(UPDATE, RUNNING), (UPDATE, NOT_DONE),
                                               (IDLE, RUNNING), (IDLE, DONE)])
                self.assertEqual(module_files(), before)

        # Nothing counted as an update: the next run (as the scheduler asks
        # for it) goes to the server and installs the package.
        self.server.restore()
        fetched = self.server.gets("engine645.zup")
        end = self.run_update(gui, root, "the update")
        self.assertEqual(end.word(6), FINISHED, gui.phases())
        self.assertEqual(self.server.gets("engine645.zup"), fetched + 1)
        self.assertEqual(module_files()["zm001_64.dat"],
                         update_server.payload(self.server.package("engine649.zup")))

        # From this success on the interval holds: the next run stays home.
        asked = self.server.gets("update.ver")
        end = self.run_update(gui, root, "the early update")
        self.assertEqual((end.word(6), end.word(13)), (FINISHED, TOO_SOON_MESSAGE), gui.phases())
        self.assertEqual(self.server.gets("update.ver"), asked)


class RefusedPackage(UpdateDaemon):
    def test_a_refused_package_is_deleted_and_its_authentic_copy_installed_next_run(self):
        gui, root = self.listener(GUI), self.client()
        before = module_files()
        authentic = self.server.package("engine643.zup")
        at = authentic.index(b"ENGINE64Build") + 8
        damaged = authentic[:at] + bytes([authentic[at] ^ 0x20]) + authentic[at + 1:]
        self.server.publish("engine643.zup", damaged)
        self.update(root)
        gui.until(Listener.idle, "the refused update")
        end = gui.progress()[-1]
        self.assertEqual((end.word(6), end.word(13)), (FAILED, SIGNATURE_MESSAGE), gui.phases())
        self.assertEqual(module_files(), before)
        self.assertFalse(holds(UPDATE_FILES, damaged), "the refused package was kept")

        # The same name, build and size, authentic.
        self.server.publish("engine643.zup", authentic)
        gui.seen = []
        self.update(root)
        gui.until(Listener.idle, "the update")
        self.assertEqual(gui.ends(), [FINISHED], gui.phases())
        self.assertEqual(module_files()["zm001_64.dat"],
                         update_server.payload(self.server.package("engine649.zup")))


class CutDownload(UpdateDaemon):
    def test_a_cut_download_of_a_package_replaced_since_comes_whole_next_run(self):
        gui, root = self.listener(GUI), self.client()
        self.server.move("engine649.zup", update_server.CUT)
        self.update(root)
        # Its probe answered, the package's first part follows at once; then
        # the answer stalls.
        sandboxed.wait_for(lambda: self.server.gets("engine649.zup", "HEAD") > 0,
                           "the cut download")
        time.sleep(1)
        root.send(6, handle=6, component=CLI)
        gui.until(Listener.idle, "the cancel")
        self.assertEqual(gui.ends(), [STOPPED], gui.phases())

        # The publisher replaces the package: the same name, build and size,
        # other bytes from its header's CRC on.
        replaced = update_server.republished(BUILD_DIR, "engine649.zup")
        self.server.restore()
        self.server.publish("engine649.zup", replaced)
        fetched = self.server.gets("engine649.zup")
        gui.seen = []
        self.update(root)
        gui.until(Listener.idle, "the update")
        self.assertEqual(gui.ends(), [FINISHED], gui.phases())
        self.assertEqual(self.server.gets("engine649.zup"), fetched + 1)
        self.assertEqual(module_files()["zm001_64.dat"], update_server.payload(replaced))


class RollbackAndPause(UpdateDaemon):
    def test_rollback_needs_a_backup_a_negative_pause_has_no_end_and_resume_updates(self):
        gui, root = self.listener(GUI), self.client()
        # A fresh installation has no backup.
        self.rollback(root, 3600)
        gui.until(Listener.idle, "the failed rollback")
        failed = gui.progress()[-1]
        self.assertEqual((failed.word(6), failed.word(13)), (FAILED, NO_BACKUP_MESSAGE))
        self.assertEqual(gui.tasks(), [(ROLLBACK, RUNNING), (ROLLBACK, NOT_DONE),
                                       (IDLE, RUNNING), (IDLE, DONE)])

        gui.seen = []
        self.update(root)
        gui.until(Listener.idle, "the update")
        self.assertEqual(gui.ends(), [FINISHED])

        gui.seen = []
        self.rollback(root, -1)
        gui.until(Listener.idle, "the rollback")
        paused = gui.progress()[-1]
        self.assertEqual(paused.word(6), STOPPED)
        self.assertEqual(paused.word(9) | paused.word(10) << 32, NO_END)
        self.assertEqual(self.answer(root, STATE, STATE).word(6), STOPPED)

        gui.seen = []
        root.send(78, handle=78, component=CLI)
        gui.until(lambda g: g.tasks().count((IDLE, DONE)) and
                  g.tasks()[-2:] == [(IDLE, RUNNING), (IDLE, DONE)] and
                  (UPDATE, DONE) in g.tasks(), "the resume and its update")
        self.assertEqual(gui.tasks(), [(RESUME, RUNNING), (RESUME, DONE), (UPDATE, RUNNING),
                                       (UPDATE, DONE), (IDLE, RUNNING), (IDLE, DONE)])
        self.assertEqual(gui.ends(), [FINISHED, FINISHED])
        self.assertEqual(self.answer(root, STATE, STATE).word(6), FINISHED)


class ModulesInfo(unittest.TestCase):
    def test_lists_the_build_modules_and_refuses_what_holds_none(self):
        tree = install_tree.build_tree(BUILD_DIR)
        self.addCleanup(install_tree.clear)
        empty = "/tmp/modules-info-empty"
        os.makedirs(empty, exist_ok=True)
        for directory, status in ((tree.modules, 0), ("/nonexistent", 1), (empty, 1)):
            with self.subTest(directory):
                done = subprocess.run([tree.daemon, "--modules-info", directory],
                                      capture_output=True, timeout=WAIT)
                self.assertEqual(done.returncode, status, done.stderr)
                if status == 0:
                    lines = done.stdout.decode().splitlines()
                    self.assertTrue(lines, done.stdout)
                    self.assertTrue(all(line.startswith("zm") for line in lines), lines)
                    self.assertIn("zm000_64.dat", done.stdout.decode())


def module_files():
    """The module files ("zm*.dat") and their bytes."""
    out = {}
    for name in os.listdir(install_tree.MODULES):
        path = os.path.join(install_tree.MODULES, name)
        if name.startswith("zm") and name.endswith(".dat") and os.path.isfile(path):
            out[name] = update_server.read_bytes(path)
    return out


def holds(directory, data):
    """Whether a file below directory holds data."""
    for folder, _, names in os.walk(directory):
        for name in names:
            if update_server.read_bytes(os.path.join(folder, name)) == data:
                return True
    return False


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    feature_daemon_test.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
