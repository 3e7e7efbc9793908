#!/usr/bin/python3
"""The management agents' commands on the real trov_daemon in the root
sandbox's daemon mode, sent by the management-agent simulator (mgmt_agent)
and by the daemon program's own --mdm command, with its --mdm-listener
watching: updates, rollbacks, the settings' export and import back, scans
of the appliance through the command-line scanner (the fake agent installed
as trov_sci records its argument vector), document failures, the status
report of request 99; on the test product with guest protection (TROVG),
scans and policies forwarded to the guest-protection agent simulator and
the certificates stored in the connector's settings. Documents are read
with plistlib.

Usage: mgmt_commands_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import plistlib
import queue
import re
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import disklog_requests_daemon_test  # noqa: E402
import guests_daemon_test  # noqa: E402
import install_tree  # noqa: E402
import mgmt_agent  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import update_server  # noqa: E402
from guests_daemon_test import COMMAND, Simulator, entry, frame_103  # noqa: E402
from mgmt_agent import Agent  # noqa: E402
from mgmt_daemon_test import is_error_reply, names_mdm, welcomed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
ZALG2 = mgmt_agent.KINDS["zalg2"]
ZERO_UUID = "00000000-0000-0000-0000-000000000000"
GUEST = "564d0001-0000-0000-0000-00000000000a"
SCI_RECORDS = "/tmp/mgmt_sci/records"
JSONRPC = 2048
VALUES_GET, VALUES_SET = 0, 2
SYSCON = 0x2000604
SCAN_COMMAND = 2
POLICY_COMMAND = 1
BLOCK_END = "-" * 58 + "\n"  # the line that ends a listener's block
CLI_ID = 0x2000101
PROGRESS = 21  # answered with the progress message, id 5
PROGRESS_MESSAGE = 5
UPDATE_STATE = 79
PAUSED = 5
FINISHED = 1
PAUSE = 3600


def command(request_type, command_uuid, agent_uuid="", **keys):
    """One element of a command document."""
    element = {"Command": dict(keys, RequestType=request_type)}
    if command_uuid is not None:
        element["CommandUUID"] = command_uuid
    if agent_uuid is not None:
        element["AgentUUID"] = agent_uuid
    return element


def document(*elements):
    return plistlib.dumps(list(elements), fmt=plistlib.FMT_XML).decode()


def results_of(doc):
    return [(r.get("CommandUUID"), r["Status"]) for r in doc.get("Results", [])]


def unknown_policies(doc):
    """The policy hashes doc's announces ask the management server for."""
    return [h for a in doc.get("Announces", []) if a.get("AnnounceType") == "UnknownPolicy"
            for h in a.get("PolicyHashes", [])]


def task_statuses(doc):
    return [(a["CommandUUID"], a["TaskStatus"]) for a in doc.get("Announces", [])
            if a.get("AnnounceType") == "TaskStatus"]


def sci_runs():
    """The argument vectors the command-line scanner was started with."""
    if not os.path.exists(SCI_RECORDS):
        return []
    with open(SCI_RECORDS) as f:
        return [json.loads(line)["argv"] for line in f.read().splitlines()]


class Commands(unittest.TestCase):
    product = "TROV"

    @classmethod
    def setUpClass(cls):
        os.makedirs(os.path.dirname(SCI_RECORDS), exist_ok=True)
        os.chmod(os.path.dirname(SCI_RECORDS), 0o1777)
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, product=cls.product,
                                                  settings=cls.settings())
        try:
            cls.daemon.start(FAKE_AGENT_RECORD=SCI_RECORDS)
            cls.daemon.wait_started()
            install_tree.copy_program(install_tree.find_program(BUILD_DIR, "fake_agent"),
                                      install_tree.LIB + "/trov_sci")
        except BaseException:
            running_daemon.kill_leftovers()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()

    @classmethod
    def settings(cls):
        return {}

    def agent(self, kind="zalg2"):
        agent = Agent.connect(self.daemon, kind, timeout=WAIT)
        self.addCleanup(agent.close)
        welcomed(agent)
        return agent

    def rpc(self, method, access_class, params):
        client = self.daemon.client()
        try:
            client.connection_check(component=SYSCON, name="syscon", timeout=WAIT)
            request = {"method": method, "id": 7,
                       "params": dict(params, major=65538, minor=327680, product="trov_linux")}
            client.send(JSONRPC, handle=7, words={6: access_class},
                        strings={7: json.dumps(request)})
            reply = client.wait_for(JSONRPC, WAIT)
            self.assertEqual(reply.word(5), 0, reply)
            return json.loads(reply.string(7))
        finally:
            client.close()

    def write(self, values):
        answer = self.rpc("_CE.rpc_api.screen_values_set", VALUES_SET, {"values": values})
        self.assertIsNone(answer["error"], answer)

    def read(self, path):
        answer = self.rpc("_CE.rpc_api.screen_values_get", VALUES_GET, {"paths": [path]})
        return answer["result"][path]

    @staticmethod
    def next_results(agent, skipped=None):
        """The next document with results; announces the daemon sends on
        its own (status, logs) are skipped, or added to the list skipped."""
        while True:
            got = agent.next_document(WAIT)
            if got.text is not None and "Results" in got.plist():
                return got
            if skipped is not None and got.text is not None:
                skipped.append(got.plist())

    def results_for(self, agent, command_uuid):
        """The results of the document that answers command_uuid."""
        while True:
            results = results_of(self.next_results(agent).plist())
            if any(uuid == command_uuid for uuid, _ in results):
                return results

    @staticmethod
    def next_error_reply(agent):
        """The next error reply (an event record instead of a text)."""
        while True:
            got = agent.next_of(4096, WAIT)
            if got.text is None:
                return got

    def collect(self, agent, want):
        """Documents until want(list of plists so far) holds."""
        got = []
        while not want(got):
            got.append(agent.next_document(WAIT).plist())
        return got

    def statuses_until_final(self, agent, command_uuid, seen=()):
        """The task statuses of command_uuid up to a final one (1 or 2)."""
        statuses = [s for doc in seen for c, s in task_statuses(doc) if c == command_uuid]
        while not statuses or statuses[-1] not in (1, 2):
            doc = agent.next_document(WAIT).plist()
            statuses += [s for c, s in task_statuses(doc) if c == command_uuid]
        return statuses

    def ask(self, request, reply_type):
        client = self.daemon.client()
        try:
            client.connection_check(component=CLI_ID, name="cli", timeout=WAIT)
            client.send(request, handle=request)
            reply = client.wait_for(reply_type, WAIT)
            self.assertEqual(reply.handle, request)
            return reply
        finally:
            client.close()

    def rollback(self, zalg2, uuid, seconds):
        """Sends RollbackUpdate; its task statuses."""
        zalg2.send_document(document(command("RollbackUpdate", uuid, Time=seconds)))
        ack = self.next_results(zalg2).plist()
        self.assertEqual(results_of(ack), [(uuid, "Acknowledged")])
        return self.statuses_until_final(zalg2, uuid)


class ApplianceCommands(Commands):
    def test_update_requests_an_update_reported_under_the_command(self):
        zalg2 = self.agent()
        zalg2.send_document(document(command("Update", "u-update")), handle=21)
        # The run may report its start before the command's reply is sent.
        before = []
        reply = self.next_results(zalg2, before)
        self.assertEqual(reply.words[2], 21)
        self.assertEqual(results_of(reply.plist()), [("u-update", "Acknowledged")])
        # The sandbox has no update server: the run starts and fails.
        self.assertEqual(self.statuses_until_final(zalg2, "u-update", before), [0, 2])

    def test_rollback_pauses_and_time_zero_resumes(self):
        zalg2 = self.agent()
        for uuid, seconds in (("u-rollback", PAUSE), ("u-resume", 0)):
            with self.subTest(time=seconds):
                statuses = self.rollback(zalg2, uuid, seconds)
                self.assertEqual(statuses[0], 0)
                self.assertEqual(len(statuses), 2, statuses)

    def test_an_export_imports_back_as_a_policy(self):
        zalg2 = self.agent()
        path = "plugins.mdm.settings.hostname"
        self.write({path: "exported.example"})
        zalg2.send_document(document(command("ExportConfiguration", "u-export")))
        exported = self.next_results(zalg2).plist()
        [result] = exported["Results"]
        self.assertEqual(result["Status"], "Acknowledged")
        self.assertIn(b"exported.example", result["Data"])

        self.write({path: "changed.example"})
        zalg2.send_document(document(command("SetPolicy", "u-import", Data=result["Data"])))
        self.assertEqual(results_of(self.next_results(zalg2).plist()),
                         [("u-import", "Acknowledged")])
        self.assertEqual(self.read(path), "exported.example")

        entries = self.read("plugins.scache.cache_entries")
        mistyped = re.sub(rb'<integer name="cache_entries">\d+</integer>',
                          b'<string name="cache_entries">lots</string>', result["Data"])
        self.assertNotEqual(mistyped, result["Data"])
        for uuid, data in (("u-bad", b"<not settings"), ("u-mistyped", mistyped)):
            with self.subTest(uuid):
                self.write({path: "changed.example"})
                zalg2.send_document(document(command("SetPolicy", uuid, Data=data)))
                [failed] = self.next_results(zalg2).plist()["Results"]
                self.assertEqual((failed["Status"], failed["ErrorChain"]), ("Error", [{}]))
                self.assertEqual(self.read(path), "changed.example")
                self.assertEqual(self.read("plugins.scache.cache_entries"), entries)

    def test_a_scan_without_targets_scans_the_root(self):
        zalg2 = self.agent()
        runs = len(sci_runs())
        zalg2.send_document(document(
            command("Scan", "u-scan"),
            command("scancommand", "u-scan-2", Targets=["/home", 5, "-x"], Excludes=["/proc"],
                    Profile="Deep", User="alice", Readonly=1)))
        wait_for(lambda: len(sci_runs()) >= runs + 2, "the two scans")
        # The two scanners start in either order.
        first, second = sorted(sci_runs()[runs:runs + 2],
                               key=lambda argv: argv[argv.index("--command-uuid") + 1])
        self.assertEqual(first[0], install_tree.LIB + "/trov_sci")
        self.assertEqual(first[-2:], ["--", "/"])
        self.assertEqual(first[first.index("--command-uuid") + 1], "u-scan")
        self.assertEqual(second[1:], ["--scheduler", "--scanlog", "0:alice", "--readonly",
                                      "--profile=Deep", "--command-uuid", "u-scan-2",
                                      "--exclude=/proc", "--", "/home", "-x"])
        # Each scan is acknowledged, then reports its run.
        docs = self.collect(zalg2, lambda got: sum(
            len(task_statuses(d)) for d in got) >= 4 and len(
            [d for d in got if d.get("Results")]) >= 2)
        acks = [r for d in docs for r in results_of(d)]
        self.assertEqual(sorted(acks), [("u-scan", "Acknowledged"),
                                        ("u-scan-2", "Acknowledged")])
        self.assertEqual(sorted(s for d in docs for s in task_statuses(d)),
                         [("u-scan", 0), ("u-scan", 1), ("u-scan-2", 0), ("u-scan-2", 1)])

    def test_document_failures_answer_after_the_commands_before(self):
        zalg2 = self.agent()
        zalg2.send_document("<?xml version=\"1.0\"?><plist><dict/></plist>", handle=5)
        refused = self.next_error_reply(zalg2)
        self.assertTrue(is_error_reply(refused.message.data))
        self.assertTrue(names_mdm(refused.message.data))

        zalg2.send_document(document(
            command("Reboot", "u-unknown"),
            command("ExportConfiguration", None, agent_uuid=None),
            command("ExportConfiguration", "u-never")), handle=6)
        unknown = self.next_results(zalg2)
        self.assertEqual(unknown.words[2], 6)
        [error] = unknown.plist()["Results"]
        self.assertEqual((error["CommandUUID"], error["Status"], error["ErrorChain"]),
                         ("u-unknown", "Error", [{}]))
        failed = self.next_error_reply(zalg2)
        self.assertTrue(is_error_reply(failed.message.data))
        self.assertTrue(names_mdm(failed.message.data))
        wait_for(lambda: "0x15100080" in self.daemon.syslog(), "the failure's event")

        # The next document is processed as usual: nothing was left over.
        zalg2.send_document(document(command("RollbackUpdate", "u-no-time")))
        [missing] = self.next_results(zalg2).plist()["Results"]
        self.assertEqual((missing["CommandUUID"], missing["Status"]), ("u-no-time", "Error"))

    def test_the_command_line_sends_and_listens(self):
        listener = subprocess.Popen([self.daemon.tree.daemon, "--mdm-listener", "all"],
                                    stdout=subprocess.PIPE, text=True,
                                    env=self.daemon.environment(False))
        self.addCleanup(listener.stdout.close)
        self.addCleanup(listener.wait, WAIT)
        self.addCleanup(listener.kill)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(line) for line in listener.stdout],
                                  daemon=True)
        reader.start()
        path = "/run/mgmt_command.xml"
        with open(path, "w") as f:
            f.write(document(command("ExportConfiguration", "u-cli-export")))
        # The listener registers without an answer: the command is sent
        # again until the listener shows a request and then a reply (one
        # sent while it registered may show only its reply).
        seen = ""

        def after_request(text):
            return text.split("REQUEST:", 1)[1] if "REQUEST:" in text else ""

        while "SEND FROM" not in after_request(seen):
            self.assertIsNone(listener.poll(), "the listener ended")
            done = subprocess.run([self.daemon.tree.daemon, "--mdm", path], capture_output=True,
                                  text=True, timeout=WAIT, env=self.daemon.environment(False))
            self.assertEqual(done.returncode, 0, done.stderr)
            # What the listener showed so far stays: under load its request
            # lines can come before a resend, their reply after it.
            try:
                while "SEND FROM" not in after_request(seen):
                    seen += lines.get(timeout=1)
            except queue.Empty:
                pass
        answer = plistlib.loads(done.stdout.strip().encode())
        [result] = answer["Results"]
        self.assertEqual(result["CommandUUID"], "u-cli-export")
        self.assertIn(b"<", result["Data"])
        reply_block = after_request(seen).split("SEND FROM", 1)[1]
        while BLOCK_END not in reply_block.splitlines(True)[1:]:
            reply_block += lines.get(timeout=WAIT)
        self.assertIn("u-cli-export", reply_block)
        # The export's settings never reach a listener.
        self.assertIn("********", reply_block)

    def test_request_99_reports_the_status_to_zalg2(self):
        zalg2 = self.agent()
        zalg2.status_request(0x2000101)
        zalg2.status_request(ZALG2)
        docs = self.collect(zalg2, lambda got: any(
            a.get("AnnounceType") == "ProtectionStatus" for d in got
            for a in d.get("Announces", [])))
        [status] = [a for a in docs[-1]["Announces"] if a["AnnounceType"] == "ProtectionStatus"]
        self.assertEqual(status["AgentUUID"], ZERO_UUID)
        self.assertIn("ProtectionStatus", status)


    def test_request_99_announces_the_scan_logs_not_yet_delivered(self):
        def announced(name):
            # The records as our engine renders them for the agent.
            return ["record %d kind %#x: %d bytes" % (row["value"], row["kind"], len(row["body"]))
                    for row in disklog_requests_daemon_test.records(name)]
        first = "ndl40.dat"
        disklog_requests_daemon_test.write_scan_log(first, "root", 1000, ["t1"])
        zalg2 = Agent.connect(self.daemon, "zalg2", timeout=WAIT)
        self.addCleanup(zalg2.close)
        # The report the daemon sends a "zalg2" agent that identifies.
        welcome = announced(first)
        self.assertTrue(set(welcome) <= set(zalg2.log_lines(welcome[-1], WAIT)))

        second = "ndl41.dat"
        # Another user and longer names: records of other sizes than the first's.
        disklog_requests_daemon_test.write_scan_log(second, "nobody", 2000,
                                                    ["second threat", "third threat"])
        asked = announced(second)
        only_first = set(welcome) - set(asked)
        self.assertTrue(only_first)
        zalg2.status_request(ZALG2)
        lines = zalg2.log_lines(asked[-1], WAIT)
        self.assertTrue(set(asked) <= set(lines), lines)
        self.assertFalse(only_first & set(lines), "records are delivered once")


class ApplianceUpdates(Commands):
    """A daemon whose update server is a loopback nginx serving the signed
    test update tree."""

    @classmethod
    def setUpClass(cls):
        if not update_server.available(BUILD_DIR):
            raise unittest.SkipTest("the build made no test update tree")
        cls.server = update_server.UpdateServer(BUILD_DIR)
        cls.server.start()
        try:
            super().setUpClass()
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.server.stop()

    @classmethod
    def settings(cls):
        return cls.server.settings()

    def update(self, zalg2, uuid):
        """Sends "Update"; its task statuses."""
        zalg2.send_document(document(command("Update", uuid)))
        before = []
        reply = self.next_results(zalg2, before)
        self.assertEqual(results_of(reply.plist()), [(uuid, "Acknowledged")])
        return self.statuses_until_final(zalg2, uuid, before)

    def test_an_update_reports_its_start_and_its_success_under_the_command(self):
        zalg2 = self.agent()
        self.assertEqual(self.update(zalg2, "u-update"), [0, 1])
        self.assertGreater(self.server.gets("engine640.zup"), 0, "the run installed packages")
        self.assertEqual(self.ask(PROGRESS, PROGRESS_MESSAGE).word(6), FINISHED)

    def test_rollback_pauses_and_time_zero_resumes(self):
        zalg2 = self.agent()
        # An update run first takes the snapshot a rollback returns to.
        self.assertEqual(self.update(zalg2, "u-snapshot"), [0, 1])

        start = int(time.time())
        self.assertEqual(self.rollback(zalg2, "u-rollback", PAUSE), [0, 1])
        # The pause and its end, read back: the progress record and the
        # update state.
        progress = self.ask(PROGRESS, PROGRESS_MESSAGE)
        end = progress.word(9) | progress.word(10) << 32
        self.assertEqual(progress.word(6), PAUSED)
        self.assertTrue(start + PAUSE <= end <= time.time() + PAUSE, (start, end))
        self.assertEqual(self.ask(UPDATE_STATE, UPDATE_STATE).word(6), PAUSED)

        self.assertEqual(self.rollback(zalg2, "u-resume", 0), [0, 1])
        self.assertNotEqual(self.ask(UPDATE_STATE, UPDATE_STATE).word(6), PAUSED)


class GuestCommands(Commands):
    product = "TROVG"

    def simulator(self):
        sim = Simulator(self.daemon)
        self.addCleanup(sim.close)
        sim.identify()
        return sim

    def mdm(self):
        """The management agent that the catalogue's announces go to."""
        agent = Agent.connect(self.daemon, "mdm", timeout=WAIT)
        self.addCleanup(agent.close)
        return agent

    def set_policies(self, zalg2, mdm, uuid, clock, policy_hash):
        """SetPolicies giving the guest policy_hash, which the daemon does
        not have yet: returns once the daemon asks for its data, which is
        when a management server sends it."""
        zalg2.send_document(document(command(
            "SetPolicies", uuid, agent_uuid=ZERO_UUID, PolicyCatalogueClock=clock,
            Policies=[{"AgentUUID": GUEST, "PolicyHash": policy_hash}])))
        self.assertIn((uuid, "Acknowledged"), self.results_for(zalg2, uuid))
        while policy_hash not in unknown_policies(mdm.next_document(WAIT).plist()):
            pass

    def test_scans_go_to_the_guests_only(self):
        zalg2 = self.agent()
        sim = self.simulator()
        zalg2.send_document(document(command("Scan", "u-local")))
        [error] = self.next_results(zalg2).plist()["Results"]
        self.assertEqual((error["CommandUUID"], error["Status"]), ("u-local", "Error"))

        zalg2.send_document(document(command("Scan", "u-guest", agent_uuid=GUEST,
                                             Targets=["/srv"], Readonly=1)))
        ack = self.next_results(zalg2).plist()
        self.assertEqual(results_of(ack), [("u-guest", "Acknowledged")])
        scan = sim.next(COMMAND)
        self.assertEqual(scan.word(10), SCAN_COMMAND)
        self.assertIn(b"u-guest\0", scan.data)
        self.assertIn(b"/srv\0", scan.data)

    def test_policies_reach_the_guest_agent(self):
        zalg2, mdm = self.agent(), self.mdm()
        sim = self.simulator()
        sim.script(op="list", stamp=1, entries=[entry(GUEST, 3)])
        wait_for(lambda: self.guest_listed(), "the guest list")
        policy_hash = "a" * 40
        self.set_policies(zalg2, mdm, "u-policies", "clock-1", policy_hash)
        policy = {"daemon": {"settings": {"global_scanner": {"enabled": 1}}}}
        data = json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"": policy}}).encode()
        zalg2.send_document(document(command("SetPolicyData", "u-data", agent_uuid=ZERO_UUID,
                                             PolicyHash=policy_hash, PolicyData=data)))
        pushed = sim.next(COMMAND)
        while pushed.word(10) != POLICY_COMMAND:
            pushed = sim.next(COMMAND)
        self.assertIn(GUEST.encode() + b"\0", pushed.data)

    def test_a_changed_policy_is_pushed_only_when_its_compared_values_differ(self):
        """Each new catalogue version gives the guest a policy; the push
        compares it with the one before: a policy message when the values
        it carries differ, then the sync either way."""
        zalg2, mdm = self.agent(), self.mdm()
        sim = self.simulator()
        sim.script(op="list", stamp=1, entries=[entry(GUEST, 3)])
        wait_for(lambda: self.guest_listed(), "the guest list")

        def policy(scanner, cache, files, more=None):
            tree = {"plugins": {"fac": {"settings": {"scanner_enabled": scanner,
                                                     "clean_file_cache": cache}}},
                    "daemon": {"settings": {"excludes": {"enabled": 1, "files": files}}}}
            tree.update(more or {})
            return tree

        files = [{"path": "/srv/a"}, {"path": "/srv/b"}]
        base = policy(1, {"enabled": 1, "size": 64}, files)
        # (what, the new policy, the pushed policy's words or None when only
        # the sync goes)
        rows = [
            ("a first policy of the guest's own", base, {11: 1, 17: 64}),
            ("identical values under a new hash", base, None),
            ("a change outside the compared values",
             policy(1, {"enabled": 1, "size": 64}, files,
                    {"scan": {"ondemand": {"profile": [{"name": "other"}]}}}), None),
            ("the scanner switched off", policy(0, {"enabled": 1, "size": 64}, files), {17: 64}),
            ("the cache switched off", policy(0, {"enabled": 0, "size": 64}, files), {}),
        ]
        sync = frame_103(0, 6, {}, [(6, GUEST), (7, "inst")])
        for version, (what, values, words) in enumerate(rows, 1):
            with self.subTest(what):
                policy_hash = "%040x" % (0xc0 + version)
                self.set_policies(zalg2, mdm, "u-cmp-%d" % version, "cmp-%d" % version,
                                  policy_hash)
                data = json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"": values}}).encode()
                zalg2.send_document(document(command(
                    "SetPolicyData", "u-cmp-data-%d" % version, agent_uuid=ZERO_UUID,
                    PolicyHash=policy_hash, PolicyData=data)))
                self.results_for(zalg2, "u-cmp-data-%d" % version)
                pushed = sim.next(COMMAND)
                if words is not None:
                    self.assertEqual(pushed.data, frame_103(
                        0, POLICY_COMMAND, {**words, 12: 1},
                        [(6, GUEST), (7, "inst"), (15, ["/srv/a", "/srv/b"])]))
                    pushed = sim.next(COMMAND)
                self.assertEqual(pushed.data, sync)

    def guest_listed(self):
        client = self.daemon.client()
        try:
            client.send(1, handle=1, component=SYSCON, name="syscon")
            notice = client.wait_for(guests_daemon_test.NOTICE, WAIT)
            return notice.word(6) == 1
        finally:
            client.close()

    def test_certificates_are_stored_only_whole(self):
        zalg2 = self.agent()
        ca = "plugins.mdm.settings.ca_certificates"
        crl = "plugins.mdm.settings.certificate_revocation_list"
        zalg2.send_document(document(command(
            "SetCertificatesAndCrl", "u-certs", Certificates=[b"\x01\x02", b"cert"],
            CertificateRevocationList=[
                {"Issuer": b"issuer", "Data": [{"SerialNumber": b"\x07", "RevocationDate": 99},
                                               {"RevocationDate": 5}, {}]}])))
        self.assertEqual(results_of(self.next_results(zalg2).plist()),
                         [("u-certs", "Acknowledged")])
        stored = (["AQI=", "Y2VydA=="],
                  [{"issuer": "aXNzdWVy", "data": [
                      {"serial_number": "Bw==", "revocation_date": 99},
                      {"serial_number": "", "revocation_date": 5}]}])
        self.assertEqual((self.read(ca), self.read(crl)), stored)
        self.assertEqual(self.read("plugins.mdm.settings.verify_peer"), 1, "others kept")

        for name, keys in (
                ("empty data", {"Certificates": [b"x"], "CertificateRevocationList": [
                    {"Issuer": b"issuer", "Data": []}]}),
                ("no list", {"Certificates": [b"x"]}),
                ("certificate as text", {"Certificates": ["x"],
                                         "CertificateRevocationList": []})):
            with self.subTest(name):
                zalg2.send_document(document(command("SetCertificatesAndCrl", "u-bad", **keys)))
                [error] = self.next_results(zalg2).plist()["Results"]
                self.assertEqual(error["Status"], "Error")
                self.assertEqual((self.read(ca), self.read(crl)), stored)

        zalg2.send_document(document(command("SetCertificatesAndCrl", "u-empty", Certificates=[],
                                             CertificateRevocationList=[])))
        self.assertEqual(results_of(self.next_results(zalg2).plist()),
                         [("u-empty", "Acknowledged")])
        self.assertEqual((self.read(ca), self.read(crl)), ([], []))


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    guests_daemon_test.BUILD_DIR = path
    disklog_requests_daemon_test.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
