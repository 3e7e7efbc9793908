#!/usr/bin/python3
"""The management agents' link of the real trov_daemon in the root
sandbox's daemon mode, driven by the management-agent simulator
(mgmt_agent): task statuses reported with request 101 reach the connected
"zalg2" agent as message 4096 in the order they were reported, a reporter that goes away is reported as
failed, listeners registered with request 97 get message 98 for every
message 4096 received or sent, requests from peers without the right are
refused, and the manager runs the "mdm" agent only on a product with guest
protection (the test product "TROVG") and while "plugins.mdm"
"settings.enabled" is true. Documents are read with plistlib.

Usage: mgmt_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mgmt_agent  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from mgmt_agent import Agent  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
ZALG2 = mgmt_agent.KINDS["zalg2"]
LISTENER_ID = mgmt_agent.KINDS["mdm_listener"]
NOBODY = 65534  # the daemon's configured user
STRANGER = 4242  # neither root nor the configured user
ZERO_UUID = "00000000-0000-0000-0000-000000000000"
REPORTER_GONE = 0x15100179
ERROR_EVENT = 0x1510007B
EPERM_CODE = 1
JSONRPC = 2048
VALUES_SET = 2
# Pairs of statuses sent back to back: enough to show a reordering.
ORDER_ROUNDS = 300


def is_error_reply(data):
    """An error reply: the event record at 24 with the event 0x1510007B."""
    return (int.from_bytes(data[20:24], "little") == 24 and
            ERROR_EVENT.to_bytes(4, "little") in data[24:])


def names_mdm(data):
    """Whether the error reply's "Reason" is "MDM" (the command processing's
    answer) rather than a refusal's errno."""
    return "=MDM".encode("utf-16-le") in data[24:]


def task_status(document):
    """The only announce of a document, checked to be a task status."""
    announces = document["Announces"]
    assert len(announces) == 1, document
    assert announces[0]["AnnounceType"] == "TaskStatus", document
    return announces[0]


def welcomed(zalg2):
    """Waits for the status report the daemon sends a "zalg2" agent once it
    identified: its protection status, then its quarantine's content, whose
    announce it returns (its logs' documents are skipped wherever documents
    are read)."""
    expected = ["ProtectionStatus", "QuarantineChanged"]
    while True:
        announces = zalg2.next_document(WAIT).plist().get("Announces", [])
        if [a.get("AnnounceType") for a in announces] == expected[:1]:
            expected.pop(0)
            if not expected:
                return announces[0]


class LinkBase(running_daemon.DaemonTestCase):
    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    def agent(self, kind, uid=0):
        agent = Agent.connect(self.daemon, kind, uid=uid, timeout=WAIT)
        # A listener's registration must be gone before the next test.
        self.addCleanup(agent.close_seen, self.daemon.scanner_pid())
        if kind == "zalg2":
            welcomed(agent)
        return agent

    def reporter(self, uid=0):
        return self.agent("cli", uid)

    def marker(self, zalg2, name):
        """A status from a fresh reporter; returns once zalg2 got it, so
        everything sent before it has arrived."""
        with Agent.connect(self.daemon, "cli", timeout=WAIT) as reporter:
            reporter.report_task(1, name, ZALG2)
            reporter.next_of(101, WAIT)
        document = zalg2.next_document(WAIT)
        return task_status(document.plist())["CommandUUID"] == name, document

    def assert_refused(self, client, msg_type):
        reply = client.next_of(msg_type, WAIT)
        self.assertTrue(is_error_reply(reply.data), reply.data)
        self.assertFalse(names_mdm(reply.data), "refused before the handler")


class TaskStatus(LinkBase):
    def test_a_reported_status_reaches_the_agent(self):
        zalg2 = self.agent("zalg2")
        reporter = self.reporter()
        agent_uuid = "564D1234-0000-0000-0000-00000000ABCD"
        reporter.report_task(1, "cmd-finished", ZALG2, agent_uuid=agent_uuid, handle=9)
        reply = reporter.next_of(101, WAIT)
        self.assertEqual(reply.words[:6], [24, 101, 9, 0, 0, 0])

        got = zalg2.next_document(WAIT)
        self.assertEqual(got.words[:6], [len(got.message.data), 4096, 0, 0, 0, 0])
        self.assertEqual(got.word(6), 28)
        self.assertEqual(got.message.data[-1:], b"\0")
        document = got.plist()
        self.assertEqual(document["SVMUUID"], "")
        self.assertNotIn("Results", document)
        self.assertEqual(task_status(document), {
            "AgentUUID": agent_uuid, "AnnounceType": "TaskStatus",
            "CommandUUID": "cmd-finished", "TaskStatus": 1})

        reporter.report_task(2, "cmd-failed", ZALG2, error=0x2A)
        self.assertEqual(task_status(zalg2.next_document(WAIT).plist()), {
            "AnnounceType": "TaskStatus", "CommandUUID": "cmd-failed", "TaskStatus": 2,
            "ErrorChain": [{"ErrorCode": 0x2A}]})

    def test_a_running_reporter_that_goes_away_fails_its_task(self):
        zalg2 = self.agent("zalg2")
        with Agent.connect(self.daemon, "cli", timeout=WAIT) as reporter:
            reporter.report_task(0, "cmd-running", ZALG2)
            reporter.next_of(101, WAIT)
            started = task_status(zalg2.next_document(WAIT).plist())
            self.assertEqual(started["TaskStatus"], 0)
            self.assertNotIn("AgentUUID", started)
        failed = task_status(zalg2.next_document(WAIT).plist())
        self.assertEqual(failed, {
            "AgentUUID": ZERO_UUID, "AnnounceType": "TaskStatus", "CommandUUID": "cmd-running",
            "TaskStatus": 2, "ErrorChain": [{"ErrorCode": REPORTER_GONE}]})

    def test_a_final_status_ends_the_watch_of_its_reporter(self):
        zalg2 = self.agent("zalg2")
        with Agent.connect(self.daemon, "cli", timeout=WAIT) as reporter:
            for status in (0, 0, 1):
                reporter.report_task(status, "cmd-done", ZALG2)
                reporter.next_of(101, WAIT)
                got = task_status(zalg2.next_document(WAIT).plist())
                self.assertEqual(got["TaskStatus"], status)
        is_marker, document = self.marker(zalg2, "marker-after-close")
        self.assertTrue(is_marker, document.text)

    def test_statuses_sent_back_to_back_arrive_in_their_order(self):
        zalg2 = self.agent("zalg2")
        reporter = self.reporter()
        commands = ["cmd-order-%d" % n for n in range(ORDER_ROUNDS)]
        for command in commands:
            reporter.report_task(0, command, ZALG2)
            reporter.report_task(1, command, ZALG2)
        seen = {command: [] for command in commands}
        for _ in range(2 * len(commands)):
            got = task_status(zalg2.next_document(WAIT).plist())
            seen[got["CommandUUID"]].append(got["TaskStatus"])
        self.assertEqual([c for c in commands if seen[c] != [0, 1]], [])

    def test_without_client_or_command_only_the_bare_reply(self):
        zalg2 = self.agent("zalg2")
        reporter = self.reporter()
        for command, client in (("cmd-nobody", 0), (None, ZALG2)):
            reporter.report_task(0, command, client, handle=4)
            self.assertEqual(reporter.next_of(101, WAIT).words[:6], [24, 101, 4, 0, 0, 0])
        reporter.close()
        is_marker, document = self.marker(zalg2, "marker-after-bare")
        self.assertTrue(is_marker, document.text)

    def test_an_unprivileged_reporter_sends_nothing(self):
        zalg2 = self.agent("zalg2")
        stranger = self.reporter(uid=STRANGER)
        stranger.report_task(1, "cmd-stranger", ZALG2)
        self.assert_refused(stranger, 101)
        is_marker, document = self.marker(zalg2, "marker-after-stranger")
        self.assertTrue(is_marker, document.text)


def command_of(echo):
    """The command UUID of an echoed task status."""
    return task_status(echo.plist())["CommandUUID"]


class Listeners(LinkBase):
    def setUp(self):
        self.zalg2 = self.agent("zalg2")
        self.reporter_agent = self.reporter()
        self.probes = 0

    def report(self, name):
        """A task status to zalg2; once the reporter has its reply, the
        echoes of the status have been sent."""
        self.reporter_agent.report_task(1, name, ZALG2)
        self.reporter_agent.next_of(101, WAIT)
        self.zalg2.next_document(WAIT)

    def registered(self, listener):
        """Registers listener; registration has no reply, so statuses are
        reported until the listener gets the echo of one."""
        listener.register_listener()
        while True:
            self.probes += 1
            self.report("probe-%d" % self.probes)
            try:
                return listener.next_echo(0.5)
            except TimeoutError:
                continue

    def echo_of(self, listener, name):
        """The listener's first echo of the status name; earlier probes are
        skipped."""
        while True:
            echo = listener.next_echo(WAIT)
            if command_of(echo) == name:
                return echo
            self.assertTrue(command_of(echo).startswith("probe-"), echo)

    def test_every_document_sent_or_received_is_echoed(self):
        listener = self.agent("mdm_listener")
        self.registered(listener)
        self.reporter_agent.report_task(1, "cmd-echoed", ZALG2)
        sent = self.zalg2.next_document(WAIT)
        echo = self.echo_of(listener, "cmd-echoed")
        self.assertEqual(echo.words, [len(echo.message.data), 98, 0, 0, 0, 0, 4, ZALG2, 36])
        self.assertEqual(echo.text, sent.text)

        text = "<?xml version=\"1.0\"?><plist><dict/></plist>"
        self.zalg2.send_document(text, handle=12)
        self.assert_refused_with_mdm(self.zalg2)
        received = listener.next_echo(WAIT)
        self.assertEqual(received.words[2], 12)
        self.assertEqual(received.words[6:], [1, ZALG2, 36])
        self.assertEqual(received.text, text)

        self.zalg2.send_document(None, handle=13)
        self.assert_refused_with_mdm(self.zalg2)
        empty = listener.next_echo(WAIT)
        self.assertEqual(empty.words[:3], [36, 98, 13])
        self.assertEqual(len(empty.message.data), 36)

    def assert_refused_with_mdm(self, zalg2):
        # Disk-log documents the daemon sends whenever it logs may come first.
        reply = zalg2.next_document(WAIT)
        self.assertTrue(is_error_reply(reply.message.data))
        self.assertTrue(names_mdm(reply.message.data))

    def test_passwords_stay_out_of_the_echo(self):
        listener = self.agent("mdm_listener")
        self.registered(listener)
        command = ("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict>"
                   "<key>CommandUUID</key><string>c-9</string><key>Command</key><dict>"
                   "<key>RequestType</key><string>QuarantineUpload</string>"
                   "<key>UploadPassword</key><string>s3cret</string></dict></dict></array>"
                   "</plist>")
        self.zalg2.send_document(command)
        echo = listener.next_echo(WAIT)
        self.assertNotIn("s3cret", echo.text)
        self.assertEqual(echo.plist()[0]["Command"]["UploadPassword"], "********")
        self.assertEqual(echo.plist()[0]["CommandUUID"], "c-9")

    def test_echoes_follow_the_registrations(self):
        scanner = self.daemon.scanner_pid()
        twice = Agent.connect(self.daemon, "mdm_listener", timeout=WAIT)
        once = Agent.connect(self.daemon, "mdm_listener", timeout=WAIT)
        self.addCleanup(twice.close)
        self.addCleanup(once.close)
        bystander = self.agent("mdm_listener")
        twice.register_listener()
        self.registered(twice)
        self.registered(once)

        self.report("cmd-three")
        for listener in (twice, once, bystander):
            self.echo_of(listener, "cmd-three")
        twice.close_seen(scanner)
        self.report("cmd-one-left")
        for listener in (once, bystander):
            self.echo_of(listener, "cmd-one-left")
        once.close_seen(scanner)
        self.report("cmd-unheard")
        late = self.agent("mdm_listener")
        first = self.registered(late)
        while True:
            echo = bystander.next_echo(WAIT)
            self.assertNotEqual(command_of(echo), "cmd-unheard")
            if command_of(echo) == command_of(first):
                break

    def test_only_a_root_listener_registers(self):
        stranger = self.agent("mdm_listener", uid=NOBODY)
        stranger.register_listener(handle=5)
        self.assert_refused(stranger, 97)
        self.report("cmd-unechoed")
        # Whatever was echoed arrived before the answer to this check.
        stranger.send(1, handle=77, component=LISTENER_ID, name="mdm_listener")
        while stranger.next_message(WAIT).type != 1:
            pass
        self.assertEqual([got for got in stranger.received if got.type == 98], [])


class Access(LinkBase):
    def test_documents_only_from_the_agents_and_the_command_line(self):
        for kind, uid, served in (("cli", 0, False), ("mdm_listener", 0, False),
                                  ("ctl", 0, True), ("mdm", NOBODY, True)):
            with self.subTest(kind=kind, uid=uid):
                client = self.agent(kind, uid)
                client.send_document("<?xml version=\"1.0\"?><plist><dict/></plist>",
                                     handle=3)
                reply = client.next_of(4096, WAIT)
                self.assertTrue(is_error_reply(reply.message.data))
                # The command processing answers "MDM"; a refusal EPERM.
                self.assertEqual(names_mdm(reply.message.data), served)


class Agents(unittest.TestCase):
    """The manager runs trov_mdm only where the product offers guest
    protection, and asks its predicate again only at a reload."""

    def run_daemon(self, product):
        daemon = running_daemon.RunningDaemon(
            BUILD_DIR, product=product, agents=("mdm",),
            settings={"plugins.mdm.settings.enabled": True})
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.start()
        self.addCleanup(daemon.stop)
        return daemon

    @staticmethod
    def mdm_started(lines):
        return [line for line in lines if line.startswith("starting agent mdm pid")]

    @staticmethod
    def agent_pid(lines, name):
        for line in lines:
            if line.startswith("starting agent %s pid " % name):
                return int(line.rsplit(" ", 1)[1])
        return None

    def test_the_agent_runs_while_enabled_on_the_guests_test_product(self):
        daemon = self.run_daemon("TROVG")
        lines = daemon.wait_started(agent="mdm")
        mdm = self.agent_pid(lines, "mdm")
        scache = self.agent_pid(lines, "scache")
        with daemon.client() as client:
            client.connection_check(component=0x2000604, name="syscon", timeout=WAIT)
            request = {"method": "_CE.rpc_api.screen_values_set", "id": 3,
                       "params": {"values": {"plugins.mdm.settings.enabled": False},
                                  "major": 65538, "minor": 327680, "product": "trov_linux"}}
            client.send(JSONRPC, handle=3, words={6: VALUES_SET},
                        strings={7: json.dumps(request)})
            reply = client.wait_for(JSONRPC, WAIT)
            self.assertEqual(reply.word(5), 0, "the write is accepted")
        # The manager asks the predicates when it starts its agents: at a
        # reload, which stops every agent first.
        os.kill(daemon.manager_pid(), signal.SIGHUP)
        wait_for(lambda: not running_daemon.alive(mdm), "the mdm agent's end")
        wait_for(lambda: self.agent_pid(running_daemon.launch_lines(), "scache") not in
                 (None, scache), "the agents of the reloaded manager")
        lines = daemon.wait_started(agent="scache")
        self.assertEqual(self.mdm_started(lines), [])

    def test_the_built_in_product_never_runs_it(self):
        daemon = self.run_daemon("TROV")
        lines = daemon.wait_started(agent="scache")
        self.assertEqual(self.mdm_started(lines), [])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
