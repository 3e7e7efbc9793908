#!/usr/bin/python3
"""The scheduler's client requests against the real daemon in the root
sandbox's daemon mode: the last-run report, running a task at once, the
task-manager switch, the deferral notice and its answer, each from root and
from a peer without privileges, and the run state across a restart. The
tasks are written through the configuration RPC.

Usage: scheduler_daemon_test.py --build-dir DIR [TEST...]"""

import ctypes
import glob
import json
import os
import re
import pwd
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
CLI_ID = 0x2000101  # a kind any user may run
GUI_ID = 0x200010F
NOBODY = 65534
JSONRPC = 2048
VALUES_SET = 2
LAST_RUN = 19
DEFERRED = 20
RUN_NOW = 22
TASK_MANAGER = 23
ROLLBACK = 77
UPDATE_TASK_STATUS = 122
ROLLBACK_KIND = 2
UPDATE_TASK_DONE, UPDATE_TASK_FAILED, UPDATE_TASK_STARTED = 0, 1, 2
SETTINGS_PATH = "daemon.settings.scheduler.settings"
DEFER_FILE = install_tree.LOGS + "/sched_defer.dat"
PLAIN, DEFERRED_TASK, OTHER, SHELL_TASK = 1, 2, 3, 4
USER_DEFINED = 6
LIBC = ctypes.CDLL(None)
LIBC.time.restype = ctypes.c_int64
LIBC.time.argtypes = [ctypes.c_void_p]


def daemon_clock():
    """The seconds the daemon reads, from time(2). That clock advances with
    the kernel's tick and may still show the previous second for a few
    milliseconds after time.time() shows the next, so a time.time() taken
    before a request can be later than the daemon's reading of it."""
    return LIBC.time(None)


class Adopted(daemon_client.Client):
    """A client over a socket connected elsewhere."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.fds = []


def task(task_id, max_defer=0):
    """A task that runs only when asked to (trigger 1)."""
    return {"task_id": task_id,
            "name": {"use_default": 0, "ids_of_default_text": 0, "user_text": "t%d" % task_id},
            "trigger": {"date_type": 1, "event_type": 0, "enabled": 1, "do_not_run_on_battery": 0,
                        "settings_time": 0, "day_of_week": 0, "userdef": "", "failstart_type": 2,
                        "failstart": 0, "max_defer": max_defer},
            "action": {"action_type": 1, "usercmd_args": "",
                       "uscan_args": {"readonly": 0, "profile": "", "targets": [], "excludes": [],
                                      "log_user": "", "shutdown_after_scan": 0,
                                      "shutdown_after_scan_locked": 0, "sscan_priority": 0},
                       "common": {"machine_uuid": "", "command_uuid": "", "zal_plugin_id": 0}}}


def rpc_set(client, values):
    request = {"method": "_CE.rpc_api.screen_values_set", "id": 7,
               "params": {"values": values, "major": 65538, "minor": 327680,
                          "product": "trov_linux"}}
    client.send(JSONRPC, handle=7, words={6: VALUES_SET}, strings={7: json.dumps(request)})
    reply = client.wait_for(JSONRPC, WAIT)
    answer = json.loads(reply.string(7)) if reply.word(5) == 0 else None
    return answer


def last_runs(client, handle=5):
    """{task id: last run} from request 19, checking the reply's frame."""
    client.send(LAST_RUN, handle=handle)
    reply = client.wait_for(LAST_RUN, WAIT)
    assert reply.handle == handle and reply.word(5) == 0, reply
    body = reply.data[24:]
    assert len(body) % 12 == 0 and reply.word(0) == len(reply.data)
    return dict(struct.unpack_from("<Iq", body, i) for i in range(0, len(body), 12))


def acknowledged(client):
    """The acknowledgement of an answer; nothing else of type 20 follows it."""
    ack = notice(client.wait_for(DEFERRED, WAIT))
    assert not [m for m in until_checked(client) if m.type == DEFERRED]
    return ack


def until_checked(client):
    """Every message up to the answer of a connection check sent now."""
    client.send(daemon_client.CONNECTION_CHECK, handle=77, component=client.component)
    seen = []
    while True:
        message = client.receive(WAIT)
        if message.type == daemon_client.CONNECTION_CHECK and message.handle == 77:
            return seen
        seen.append(message)


def notice(message):
    """(deferral id, task id, answer, deadline) of a deferral notice."""
    assert message.type == DEFERRED and len(message.data) == 44, message
    return (message.word(2), message.word(6), message.word(7) | message.word(8) << 32,
            message.word(9) | message.word(10) << 32)


def is_error(reply, request_type):
    return reply.type == request_type and reply.word(5) == 24 and len(reply.data) > 24


def defer_record(task_id, deferral_id, kind, last_notice, answer, deadline):
    return struct.pack("<IIIqqq", task_id, deferral_id, kind, last_notice, answer, deadline)


class SchedulerRequests(unittest.TestCase):
    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.daemon.install()
        now = int(time.time())
        # A requested deferral left from before: ids go on after it.
        with open(DEFER_FILE, "wb") as f:
            f.write(defer_record(DEFERRED_TASK, 41, 0, now, 0, now + 3600))
        self.start()
        root = self.client(CLI_ID)
        answer = rpc_set(root, {SETTINGS_PATH: {
            "deferred_tasks_wait_for_response": 600, "user_for_external_cmd": "nobody",
            "tasks": [task(PLAIN), task(DEFERRED_TASK, max_defer=5), task(OTHER)]}})
        self.assertIsNotNone(answer)
        self.assertIsNone(answer["error"], answer)
        wait_for(lambda: len(last_runs(root)) == 3, "the scheduler over the written tasks")

    def start(self):
        self.daemon.start()
        self.addCleanup(self.stop)
        self.daemon.wait_started()

    def stop(self):
        if self.daemon.process and self.daemon.process.poll() is None:
            self.daemon.stop()

    def client(self, component, uid=0):
        if uid == 0:
            client = self.daemon.client()
        else:
            address = daemon_client.socket_address(self.daemon.block().socket_name)
            client = Adopted(connect_as(uid, address))
        self.addCleanup(client.close)
        client.component = component
        client.connection_check(component=component, name="sched_test", timeout=WAIT)
        return client

    def test_last_runs_and_run_now(self):
        root = self.client(CLI_ID)
        root.send(LAST_RUN, handle=9)
        reply = root.wait_for(LAST_RUN, WAIT)
        self.assertEqual((len(reply.data), reply.word(0), reply.handle), (60, 60, 9))
        self.assertEqual(last_runs(root), {PLAIN: 0, DEFERRED_TASK: 0, OTHER: 0})

        before = daemon_clock()
        root.send(RUN_NOW, handle=11, words={6: PLAIN})
        reply = root.wait_for(RUN_NOW, WAIT)
        self.assertEqual((len(reply.data), reply.handle, reply.word(5), reply.word(6)),
                         (28, 11, 0, PLAIN))
        runs = last_runs(root)
        self.assertGreaterEqual(runs[PLAIN], before)
        self.assertEqual((runs[DEFERRED_TASK], runs[OTHER]), (0, 0))

        for words in ({6: 99}, {}):
            root.send(RUN_NOW, handle=12, words=words)
            reply = root.wait_for(RUN_NOW, WAIT)
            self.assertTrue(is_error(reply, RUN_NOW), reply)
            self.assertIn("RUNTASKNOW".encode("utf-16-le"), reply.data)

    def test_task_manager_switch(self):
        root = self.client(CLI_ID)
        for value in (0, 1):
            root.send(TASK_MANAGER, handle=20 + value, words={6: value})
            reply = root.wait_for(TASK_MANAGER, WAIT)
            self.assertEqual((len(reply.data), reply.handle, reply.word(5)), (24, 20 + value, 0))
        root.send(TASK_MANAGER, handle=22)
        self.assertTrue(is_error(root.wait_for(TASK_MANAGER, WAIT), TASK_MANAGER))

    def test_peer_without_privileges(self):
        nobody = self.client(CLI_ID, NOBODY)
        self.assertEqual(len(last_runs(nobody)), 3)
        nobody.send(RUN_NOW, handle=3, words={6: PLAIN})
        self.assertTrue(is_error(nobody.wait_for(RUN_NOW, WAIT), RUN_NOW))
        nobody.send(TASK_MANAGER, handle=4, words={6: 0})
        self.assertTrue(is_error(nobody.wait_for(TASK_MANAGER, WAIT), TASK_MANAGER))
        self.assertEqual(last_runs(nobody)[PLAIN], 0, "the refused run did not happen")

    def test_deferral_announced_answered_and_kept_across_a_restart(self):
        gui = self.client(GUI_ID, NOBODY)
        root = self.client(CLI_ID)
        before = daemon_clock()
        root.send(RUN_NOW, handle=5, words={6: DEFERRED_TASK})
        self.assertEqual(root.wait_for(RUN_NOW, WAIT).word(6), DEFERRED_TASK)
        deferral, task_id, answer, deadline = notice(gui.wait_for(DEFERRED, WAIT))
        self.assertEqual((deferral, task_id, answer), (42, DEFERRED_TASK, 0))
        self.assertTrue(before + 300 <= deadline <= daemon_clock() + 300)
        self.assertEqual(last_runs(root)[DEFERRED_TASK], 0, "announced, not run")

        # The user's answer is acknowledged with deadline 0 and not replied to.
        later = int(time.time()) + 120
        gui.send(DEFERRED, handle=deferral, words={6: later & 0xFFFFFFFF, 7: later >> 32})
        self.assertEqual(acknowledged(gui), (42, DEFERRED_TASK, later, 0))
        # The record of the file is in the queue too.
        gui.send(DEFERRED, handle=41, words={6: later & 0xFFFFFFFF, 7: later >> 32})
        self.assertEqual(acknowledged(gui), (41, DEFERRED_TASK, later, 0))
        # Short requests get the error reply.
        gui.send(DEFERRED, handle=41, words={6: 1})
        reply = gui.wait_for(DEFERRED, WAIT)
        self.assertTrue(is_error(reply, DEFERRED), reply)
        self.assertIn("SCHED_DEFERRED_TASK".encode("utf-16-le"), reply.data)

        root.send(RUN_NOW, handle=6, words={6: PLAIN})
        root.wait_for(RUN_NOW, WAIT)
        ran = last_runs(root)[PLAIN]
        self.assertGreater(ran, 0)

        self.stop()
        self.start()
        root = self.client(CLI_ID)
        gui = self.client(GUI_ID, NOBODY)
        self.assertEqual(last_runs(root)[PLAIN], ran, "the last runs are saved at the stop")
        gui.send(DEFERRED, handle=41, words={6: later & 0xFFFFFFFF, 7: later >> 32})
        self.assertEqual(acknowledged(gui), (41, DEFERRED_TASK, later, 0),
                         "the deferral file is read again")

    def test_a_scheduled_shell_command_runs_as_the_external_command_user(self):
        marker_dir = "/run/sched-marker"
        os.makedirs(marker_dir, exist_ok=True)
        os.chmod(marker_dir, 0o1777)
        marker = os.path.join(marker_dir, "ids")
        if os.path.exists(marker):
            os.unlink(marker)
        every_minute = task(SHELL_TASK)
        every_minute["trigger"].update({"date_type": USER_DEFINED, "userdef": "* * * * * *"})
        every_minute["action"]["usercmd_args"] = (
            "{ id -u; id -g; } > %s.new && mv %s.new %s" % (marker, marker, marker))
        root = self.client(CLI_ID)
        answer = rpc_set(root, {SETTINGS_PATH: {
            "deferred_tasks_wait_for_response": 600, "user_for_external_cmd": "nobody",
            "tasks": [every_minute]}})
        self.assertIsNone(answer["error"], answer)
        # Its first run comes with the next minute.
        wait_for(lambda: os.path.exists(marker), "the shell command's marker", seconds=90)
        nobody = pwd.getpwnam("nobody")
        with open(marker) as f:
            self.assertEqual(f.read().split(), [str(nobody.pw_uid), str(nobody.pw_gid)])
        self.assertGreater(last_runs(root)[SHELL_TASK], 0)


SCAN_TASK, STARTUP_TASK, LOG_TASK = 7, 8, 9
DAY = 86400
SCAN_LOGS = "/var/opt/zorv/trov/lib"
REPORTS = "/var/opt/zorv/trov/report/reports/example.com"
# The scanner runs as the restricted user: its children record where that
# user may write.
SCI_RECORDS = "/tmp/sched_sci/records"


def scan_task(task_id, action_type, uscan_args, command_uuid=""):
    """A run-on-request task of a scan action."""
    record = task(task_id)
    record["action"]["action_type"] = action_type
    record["action"]["uscan_args"].update(uscan_args)
    record["action"]["common"]["command_uuid"] = command_uuid
    return record


def sci_runs():
    """The argument vectors the command-line scanner was started with."""
    if not os.path.exists(SCI_RECORDS):
        return []
    with open(SCI_RECORDS) as f:
        return [json.loads(line)["argv"] for line in f.read().splitlines()]


class SchedulerTaskActions(unittest.TestCase):
    """Scan tasks run at once start the command-line scanner (the fake
    agent, installed as trov_sci once the scanner's start-up cleaned the
    components up) after the GUI clients got the last runs."""

    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        os.makedirs(os.path.dirname(SCI_RECORDS), exist_ok=True)
        os.chmod(os.path.dirname(SCI_RECORDS), 0o1777)
        if os.path.exists(SCI_RECORDS):
            os.unlink(SCI_RECORDS)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.daemon.start(FAKE_AGENT_RECORD=SCI_RECORDS)
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()
        install_tree.copy_program(install_tree.find_program(BUILD_DIR, "fake_agent"),
                                  install_tree.LIB + "/trov_sci")

    def client(self, component):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.component = component
        client.connection_check(component=component, name="sched_test", timeout=WAIT)
        return client

    def test_scan_and_startup_scan_argument_vectors(self):
        root = self.client(CLI_ID)
        gui = self.client(GUI_ID)
        answer = rpc_set(root, {SETTINGS_PATH: {
            "deferred_tasks_wait_for_response": 600, "user_for_external_cmd": "nobody",
            "tasks": [
                scan_task(SCAN_TASK, 4, {
                    "readonly": 1, "profile": "Full", "targets": ["/home", "/srv"],
                    "excludes": ["/proc", "/dev"], "log_user": "root",
                    "shutdown_after_scan": 1, "shutdown_after_scan_locked": 1}, "u1"),
                scan_task(STARTUP_TASK, 5, {"sscan_priority": 3})]}})
        self.assertIsNone(answer["error"], answer)
        wait_for(lambda: len(last_runs(root)) == 2, "the scheduler over the written tasks")
        until_checked(gui)
        expected = {
            SCAN_TASK: ["--scheduler", "--shutdown-after-scan-locked", "--scanlog", "7:root",
                        "--readonly", "--profile=Full", "--command-uuid", "u1",
                        "--exclude=/dev", "--exclude=/proc", "--", "/home", "/srv"],
            STARTUP_TASK: ["--scheduler", "--priority=idle", "--startup", "--", "/etc", "/sbin",
                           "/usr/sbin", "/bin", "/usr/bin"],
        }
        for task_id, args in expected.items():
            runs = len(sci_runs())
            root.send(RUN_NOW, handle=30 + task_id, words={6: task_id})
            self.assertEqual(root.wait_for(RUN_NOW, WAIT).word(6), task_id)
            report = gui.wait_for(LAST_RUN, WAIT)
            self.assertEqual(report.handle, 0, "a broadcast of the last runs")
            wait_for(lambda: len(sci_runs()) > runs, "the scanner of task %d" % task_id)
            argv = sci_runs()[runs]
            self.assertEqual(argv[0], install_tree.LIB + "/trov_sci")
            self.assertEqual(argv[1:], args)


    def test_log_maintenance_expires_the_logs_then_clears_the_reports(self):
        """A log-maintenance task run now: the disk-log retention removes the
        scan log past its lifetime, then the report clearing of the same
        tree the day file past the reports' lifetime (90 days)."""
        root = self.client(CLI_ID)
        nobody = pwd.getpwnam("nobody")
        os.makedirs(REPORTS, exist_ok=True)
        for directory in (REPORTS, os.path.dirname(REPORTS)):
            os.chown(directory, nobody.pw_uid, nobody.pw_gid)
        now = int(time.time())
        today = now - now % DAY
        expired = [os.path.join(SCAN_LOGS, "ndl7.dat"),
                   os.path.join(REPORTS, "%d.stats" % (today - 100 * DAY))]
        kept = [os.path.join(SCAN_LOGS, "ndl8.dat"),
                os.path.join(REPORTS, "%d.stats" % (today - 80 * DAY))]
        files = {expired[0]: now - 40 * DAY, kept[0]: now - 20 * DAY, expired[1]: now,
                 kept[1]: now}
        for path, mtime in files.items():
            with open(path, "wb") as f:
                f.write(b"\0" * 40)
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
            os.utime(path, (mtime, mtime))
        maintenance = task(LOG_TASK)
        maintenance["action"]["action_type"] = 3
        answer = rpc_set(root, {"daemon.settings.disklogs.lifetime_enabled": True,
                                "daemon.settings.disklogs.lifetime": 30,
                                SETTINGS_PATH: {"deferred_tasks_wait_for_response": 600,
                                                "user_for_external_cmd": "nobody",
                                                "tasks": [maintenance]}})
        self.assertIsNone(answer["error"], answer)
        wait_for(lambda: LOG_TASK in last_runs(root), "the scheduler over the written task")
        root.send(RUN_NOW, handle=40, words={6: LOG_TASK})
        self.assertEqual(root.wait_for(RUN_NOW, WAIT).word(6), LOG_TASK)
        wait_for(lambda: not any(os.path.exists(p) for p in expired), "the expired files gone")
        self.assertEqual([p for p in kept if os.path.exists(p)], kept)


class ModuleReload(unittest.TestCase):
    """A reload of the detection modules (a rollback while updates are
    paused reloads them) asks the scanning module's status query, whose
    answer 0 switches the crash-dump marker from 1 to 0. The scanner runs
    as root here: the marker lies in the configuration directory."""

    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, user="root")
        self.daemon.install()
        self.marker = os.path.join(install_tree.INFO, "bp")
        with open(self.marker, "w") as f:
            f.write("1")
        self.daemon.start()
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()

    def rollback(self, client, handle):
        """The end state of a rollback task; the queue's idle task reports
        under another kind."""
        client.send(ROLLBACK, handle=handle, words={6: 3600, 7: 0})
        while True:
            report = client.wait_for(UPDATE_TASK_STATUS, WAIT)
            if report.word(6) == ROLLBACK_KIND and report.word(7) != UPDATE_TASK_STARTED:
                return report.word(7)

    def test_a_reload_switches_the_crash_marker_off(self):
        gui = self.daemon.client()
        self.addCleanup(gui.close)
        gui.connection_check(component=GUI_ID, name="sched_test", timeout=WAIT)
        # Nothing to roll back to: no reload, the marker stays.
        self.assertEqual(self.rollback(gui, 1), UPDATE_TASK_FAILED)
        with open(self.marker) as f:
            self.assertEqual(f.read(), "1")
        # Paused already: the rollback reloads the modules.
        settings = glob.glob("/var/opt/zorv/trov/**/backup/config.xml", recursive=True)
        self.assertEqual(len(settings), 1, settings)
        with open(settings[0]) as f:
            text = f.read()
        paused = re.sub(r"(ReenableUpdateTime\D*?)0\b", r"\g<1>%d" % (time.time() + 3600), text,
                        count=1)
        self.assertNotEqual(paused, text, text)
        with open(settings[0], "w") as f:
            f.write(paused)
        self.assertEqual(self.rollback(gui, 2), UPDATE_TASK_DONE)
        with open(self.marker) as f:
            self.assertEqual(f.read(), "0")


def connect_as(uid, address):
    """A socket to address connected by a child running as uid."""
    import socket
    parent, child = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgid(uid)
            os.setuid(uid)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(address)
            socket.send_fds(child, [b"s"], [sock.fileno()])
            status = 0
        finally:
            os._exit(status)
    child.close()
    _, status = os.waitpid(pid, 0)
    _, fds, _, _ = socket.recv_fds(parent, 1, 1)
    parent.close()
    if status != 0 or not fds:
        raise OSError("could not connect as uid %d" % uid)
    return socket.socket(fileno=fds[0])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
