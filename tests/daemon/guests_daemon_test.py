#!/usr/bin/python3
"""The guest link of the real trov_daemon on the test product offering every
feature (TROVX, guest protection among them), in the root sandbox's daemon
mode: the guest-protection agent simulator (sva_agent_sim) sends guest
lists and command results and receives the guests' policies, a console and
the management-agent simulator listen, the status timers run on short
periods from the settings, and guest files are scanned through the
simulator's file side and the shared-memory slots.

Usage: guests_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import pwd
import queue
import struct
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scache_daemon_test  # noqa: E402
import scan_request_daemon_test  # noqa: E402
from mgmt_agent import Agent  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
PRODUCT = "TROVX"
WAIT = running_daemon.WAIT
SVA = 0x2000116
CLI = 0x2000101
SYSCON = 0x2000604
MDM = 0x2000606
DAEMON = 0x2000120
NOTICE = 120
COMMAND = 103
LIST = 102
RESULT = 104
SVA_SCAN = 0x2000117
SCAN = 4
TEST_STRING = scan_request_daemon_test.TEST_STRING
# Guest command results: started, done; pairs of them sent back to back,
# enough to show a reordering.
STARTED, DONE = 2, 0
ORDER_ROUNDS = 300
GUEST_A = "564d0001-0000-0000-0000-00000000000a"
GUEST_B = "564d0002-0000-0000-0000-00000000000b"
# Timers: the policy status is held back until a test shortens it.
SETTINGS = {
    "plugins.sva.msg_mdm_intervals.policy_status.repeat_time": 3600000,
    "plugins.sva.msg_mdm_intervals.protection_status.min_repeat_time": 200,
    "plugins.sva.msg_mdm_intervals.protection_status.max_repeat_time": 400,
}


class Simulator:
    """The agent simulator as a child: script lines in, received messages
    (daemon_client.Message) out."""

    def __init__(self, daemon, kind=SVA, files=None, uid=0):
        block = daemon.block()
        address = daemon_client.socket_address(block.socket_name)
        program = os.path.join(BUILD_DIR, "tests", "guest_agent", "sva_agent_sim")
        # The file side attaches the slot segment by the id text the block
        # publishes.
        args = [program, address.hex(), hex(kind)] + ([files, block.pool_name] if files else [])

        def become():
            if uid:
                os.setgid(pwd.getpwuid(uid).pw_gid)
                os.setuid(uid)
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, preexec_fn=become)
        self.messages = queue.Queue()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            got = json.loads(line)
            if "hex" in got:
                self.messages.put(daemon_client.Message(bytes.fromhex(got["hex"]), -1))
            elif got.get("closed"):
                self.messages.put(None)

    def script(self, **op):
        self.process.stdin.write(json.dumps(op) + "\n")
        self.process.stdin.flush()

    def identify(self):
        self.script(op="identify")
        self.next(1)

    def next(self, msg_type, timeout=WAIT):
        """The next message of msg_type; others before it are dropped."""
        while True:
            message = self.messages.get(timeout=timeout)
            if message is None:
                raise EOFError("the daemon closed the agent's connection")
            if message.type == msg_type:
                return message

    def close(self):
        if self.process.poll() is None:
            self.script(op="close")
            self.process.stdin.close()
            self.process.wait(WAIT)
        self.reader.join(WAIT)
        self.process.stdout.close()


def entry(uuid, protection, instance="inst", details=None):
    return {"uuid": uuid, "instance": instance, "protection": protection,
            "details": details or ["Linux", "6.1", "x86_64", "Server", "", "host", ""]}


def defaults(scanner_enabled, cache, excludes):
    """The guests' defaults with the values a policy message carries."""
    return {"plugins": {"fac": {"settings": {"scanner_enabled": scanner_enabled,
                                             "clean_file_cache": cache}}},
            "daemon": {"settings": {"excludes": excludes}}}


def frame_103(cookie, command, words, texts):
    """Message 103 from its layout: words maps header words to values,
    texts maps header words to texts (or to lists of texts, a block whose
    count goes into the next word), appended in the order given."""
    header = [0] * 21
    header[1:4] = [COMMAND, cookie, DAEMON]
    header[10] = command
    payload = b""
    for index, text in texts:
        if isinstance(text, list):
            if text:
                header[index] = 84 + len(payload)
                header[index + 1] = len(text)
                payload += b"".join(t.encode() + b"\0" for t in text)
            continue
        header[index] = 84 + len(payload)
        payload += text.encode() + b"\0"
    for index, value in words.items():
        header[index] = value
    header[0] = 84 + len(payload)
    return struct.pack("<21I", *header) + payload


class RunningGuests(unittest.TestCase):
    user = "root"
    settings = {}

    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product=PRODUCT, user=self.user,
                                                   settings=dict(SETTINGS, **self.settings))
        self.daemon.start()
        self.addCleanup(self.stop)
        self.daemon.wait_started()

    def stop(self):
        if self.daemon.process and self.daemon.process.poll() is None:
            self.daemon.stop()

    def simulator(self, kind=SVA, files=None, uid=0):
        sim = Simulator(self.daemon, kind, files, uid)
        self.addCleanup(sim.close)
        sim.identify()
        return sim

    def console(self):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.send(1, handle=1, component=SYSCON, name="syscon")
        return client

    def notice(self, client):
        message = client.wait_for(NOTICE, WAIT)
        self.assertEqual(message.words[:6], [40, NOTICE, 0, DAEMON, 0, 0])
        return message.word(6), message.word(7), message.word(8) | message.word(9) << 32

class GuestLink(RunningGuests):
    def test_lists_stamps_notices_and_actions(self):
        console = self.console()
        guests, protected, stamp = self.notice(console)
        self.assertEqual((guests, protected), (0, 0), "the welcome")

        sim = self.simulator()
        sim.script(op="list", stamp=5, entries=[entry(GUEST_B, 0), entry(GUEST_A, 3)])
        self.assertEqual(self.notice(console), (2, 1, stamp + 1))

        # An older stamp changes nothing; its action (the guest's policy,
        # from the guests' defaults, with the request's handle) still runs.
        sim.script(op="list", stamp=4, action=1, handle=31, machine=[GUEST_A, "inst-a"])
        policy = sim.next(COMMAND)
        self.assertEqual(policy.data, frame_103(31, 1, {12: 1}, [(6, GUEST_A), (7, "inst-a")]))
        sync = sim.next(COMMAND)
        self.assertEqual(sync.data, frame_103(0, 6, {}, [(6, GUEST_A), (7, "inst-a")]))
        # Action 2 hands the guest's key to the engine; the list is newer.
        sim.script(op="list", stamp=6, action=2, machine=[GUEST_A, "inst-a"],
                   entries=[entry(GUEST_A, 1), entry(GUEST_B + "X", 1), entry(GUEST_B, 1)])
        self.assertEqual(self.notice(console), (1, 1, stamp + 2), "cut at the damaged entry")
        self.assertNotIn("Machine", self.daemon.syslog())

        # A new connection starts again from stamp 0, which is never newer.
        second = self.simulator()
        second.script(op="list", stamp=0, entries=[])
        second.script(op="list", stamp=1, entries=[])
        self.assertEqual(self.notice(console), (0, 0, stamp + 3))

        # An error payload is refused with the list's reason.
        second.script(op="list", stamp=9, error=True, handle=12, entries=[entry(GUEST_A, 1)])
        refused = second.next(LIST)
        self.assertEqual(refused.words[:3], [len(refused.data), LIST, 12])
        self.assertEqual(refused.word(5), 24)
        self.assertIn("SVA_MACHINES_LIST".encode("utf-16-le"), refused.data)

        # Only the agent's kinds may send lists: another client is refused
        # and nothing changes; a later console still sees the same registry.
        other = self.daemon.client()
        self.addCleanup(other.close)
        other.connection_check(component=CLI, name="cli", timeout=WAIT)
        other.send(LIST, handle=5, component=CLI, words={6: 0, 10: 0, 11: 50, 12: 0})
        reply = other.wait_for(LIST, WAIT)
        self.assertEqual(reply.word(5), 24)
        self.assertEqual(self.notice(self.console())[:2], (0, 0))

    def test_command_results_reach_the_management_agent(self):
        mdm = Agent.connect(self.daemon, "mdm", timeout=WAIT)
        self.addCleanup(mdm.close)
        sim = self.simulator()
        expected = {0: [[(1, None)]], 2: [[(0, None)]], 3: [[(2, None)]],
                    4: [[(0, None), (4, 0x15100176)]], 5: [[(0, None), (4, None)]]}
        for result in (1, 6, 0, 2, 3, 4, 5):
            sim.script(op="result", uuid=GUEST_A, command="cmd-%d" % result, client=MDM, kind=2,
                       result=result)
        # Results 1 and 6 send nothing.
        got = {}
        for _ in expected:
            document = self.next_task_document(mdm)
            statuses = []
            for announce in document["Announces"]:
                self.assertEqual(announce["AnnounceType"], "TaskStatus")
                self.assertEqual(announce["AgentUUID"], GUEST_A)
                chain = announce.get("ErrorChain")
                statuses.append((announce["CommandUUID"], announce["TaskStatus"],
                                 chain[0]["ErrorCode"] if chain else None))
            command = statuses[0][0]
            self.assertEqual({s[0] for s in statuses}, {command}, "one command a document")
            got[int(command[4:])] = [[s[1:] for s in statuses]]
        self.assertEqual(got, expected)

    def test_a_started_and_done_sent_back_to_back_arrive_in_that_order(self):
        mdm = Agent.connect(self.daemon, "mdm", timeout=WAIT)
        self.addCleanup(mdm.close)
        sim = self.simulator()
        commands = ["cmd-order-%d" % n for n in range(ORDER_ROUNDS)]
        for command in commands:
            for result in (STARTED, DONE):
                sim.script(op="result", uuid=GUEST_A, command=command, client=MDM, kind=2,
                           result=result)
        seen = {command: [] for command in commands}
        for _ in range(2 * len(commands)):
            for announce in self.next_task_document(mdm)["Announces"]:
                seen[announce["CommandUUID"]].append(announce["TaskStatus"])
        self.assertEqual([c for c in commands if seen[c] != [0, 1]], [])

    def next_task_document(self, mdm):
        while True:
            got = mdm.next_document(WAIT)
            document = got.plist()
            types = [a.get("AnnounceType") for a in document.get("Announces", [])]
            if types and all(t == "TaskStatus" for t in types):
                return document

    def test_status_timers_follow_the_settings(self):
        mdm = Agent.connect(self.daemon, "mdm", timeout=WAIT)
        self.addCleanup(mdm.close)
        sim = self.simulator()
        sim.script(op="list", stamp=1, entries=[entry(GUEST_A, 0), entry(GUEST_B, 2)])
        # The forced mark every maximum period brings each guest's status.
        seen = self.announces(mdm, "ProtectionStatus")
        self.assertEqual([a["AgentUUID"] for a in seen], [GUEST_A, GUEST_B])
        unprotected = [len(a["ProtectionStatus"]) for a in seen]
        self.assertEqual(unprotected, [1, 0], "only the unprotected guest gets the entry")
        self.assertEqual(seen[0]["ProductCategory"], 8)
        self.assertEqual(seen[1]["OperatingSystemInfo"]["Hostname"], "host")

        # A settings change re-arms at once: the policy status comes now.
        root = self.console()
        reply, _ = scache_daemon_test.values_set(
            root, {"plugins.sva.msg_mdm_intervals.policy_status.repeat_time": 200})
        self.assertEqual(reply.word(5), 0)
        status = self.announces(mdm, "PolicyStatus")
        self.assertEqual(status[0]["PolicyCatalogueClock"], "")

        # Without a management agent the policy status is an error line.
        mdm.close()
        wait_for(lambda: "Cannot send policy status: no zorvs_mdm  is connected"
                 in self.daemon.syslog(), "the policy status error line")

    def announces(self, mdm, kind):
        while True:
            document = mdm.next_document(WAIT).plist()
            found = [a for a in document.get("Announces", []) if a.get("AnnounceType") == kind]
            if found:
                return found

    def test_policy_push_carries_the_guests_defaults(self):
        """The effective policy's values reach the agent as the policy
        message; without a policy of its own a guest gets the guests'
        defaults, written here one row after the other."""
        root = self.console()
        sim = self.simulator()
        files = [{"path": "/srv/b"}, {"path": "/srv/a"}, {"path": "/srv/b"}]
        rows = [
            ("every value, duplicate paths once, sorted",
             defaults(1, {"enabled": 1, "size": 64}, {"enabled": 1, "files": files}),
             {11: 1, 17: 64}, ["/srv/a", "/srv/b"]),
            ("exclusions off: an empty block",
             defaults(1, {"enabled": 1, "size": 64}, {"enabled": 0, "files": files}),
             {11: 1, 17: 64}, []),
            ("cache off: size 0 whatever size holds",
             defaults(1, {"enabled": 0, "size": 64}, {"enabled": 1, "files": files}),
             {11: 1}, ["/srv/a", "/srv/b"]),
            ("scanner off",
             defaults(0, {"enabled": 1, "size": 7}, {"enabled": 1, "files": [{"path": "/z"}]}),
             {17: 7}, ["/z"]),
            ("a scanner switch other than 0 is 1",
             defaults(7, {"enabled": 0, "size": 0}, {"enabled": 1, "files": []}),
             {11: 1}, []),
        ]
        for handle, (what, values, words, paths) in enumerate(rows, 40):
            reply, answer = scache_daemon_test.values_set(root, {"plugins.sva.vm_defaults": values})
            self.assertEqual(reply.word(5), 0, what)
            self.assertIsNone(answer["error"], what)
            expected = frame_103(handle, 1, {**words, 12: 1},
                                 [(6, GUEST_A), (7, "inst-a"), (15, paths)])
            sync = frame_103(0, 6, {}, [(6, GUEST_A), (7, "inst-a")])

            # The scanner takes the written values with its next snapshot.
            def pushed():
                sim.script(op="list", stamp=0, action=1, handle=handle,
                           machine=[GUEST_A, "inst-a"])
                policy = sim.next(COMMAND)
                self.assertEqual(sim.next(COMMAND).data, sync, what)
                return policy.data == expected
            wait_for(pushed, what)

    def test_protection_status_comes_sooner_after_a_change_and_period_0_disables(self):
        """With a maximum interval far beyond the test, a guest's status
        comes only because the list changed it, within the minimum
        interval; a minimum of 0 sends nothing until a period returns."""
        root = self.console()
        reply, _ = scache_daemon_test.values_set(root, {
            "plugins.sva.msg_mdm_intervals.protection_status.max_repeat_time": 3600000})
        self.assertEqual(reply.word(5), 0)
        mdm = Agent.connect(self.daemon, "mdm", timeout=WAIT)
        self.addCleanup(mdm.close)
        sim = self.simulator()
        sim.script(op="list", stamp=1, entries=[entry(GUEST_A, 1)])
        seen = self.announces(mdm, "ProtectionStatus")
        self.assertEqual([a["AgentUUID"] for a in seen], [GUEST_A])

        # Period 0: the policy status keeps coming, the guests' never.
        reply, _ = scache_daemon_test.values_set(root, {
            "plugins.sva.msg_mdm_intervals.protection_status.min_repeat_time": 0,
            "plugins.sva.msg_mdm_intervals.policy_status.repeat_time": 100})
        self.assertEqual(reply.word(5), 0)
        self.announces(mdm, "PolicyStatus")
        sim.script(op="list", stamp=2, entries=[entry(GUEST_B, 1)])
        kinds = set()
        for _ in range(20):
            document = mdm.next_document(WAIT).plist()
            kinds.update(a.get("AnnounceType") for a in document.get("Announces", []))
        self.assertIn("PolicyStatus", kinds)
        self.assertNotIn("ProtectionStatus", kinds)

        # A period again: the change still waiting is sent.
        reply, _ = scache_daemon_test.values_set(root, {
            "plugins.sva.msg_mdm_intervals.protection_status.min_repeat_time": 200})
        self.assertEqual(reply.word(5), 0)
        seen = self.announces(mdm, "ProtectionStatus")
        self.assertEqual([a["AgentUUID"] for a in seen], [GUEST_B])


class GuestFiles(RunningGuests):
    """Guest files scanned through the slots: the daemon runs under its
    restricted user, the simulator as that user too; guests scan with the
    guests' defaults, here an on-access profile that only reports."""

    user = "nobody"
    settings = {"plugins.sva.vm_defaults": {
        "plugins": {"fac": {"profile": scan_request_daemon_test.FAC_PROFILE}}}}

    def files(self, contents):
        directory = "/run/guest-files"
        os.makedirs(directory, exist_ok=True)
        nobody = pwd.getpwnam("nobody")
        os.chown(directory, nobody.pw_uid, nobody.pw_gid)
        for name, content in contents.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(content)
            os.chown(os.path.join(directory, name), nobody.pw_uid, nobody.pw_gid)
        return directory

    def test_guest_files_are_scanned_through_the_agent(self):
        nobody = pwd.getpwnam("nobody").pw_uid
        directory = self.files({"eicar.com": TEST_STRING, "clean.txt": b"nothing here\n" * 300,
                                "same.txt": b"z" * 200000})
        # The slots' segment: the daemon's user's alone.
        shmid = int(self.daemon.block().pool_name)
        with open("/proc/sysvipc/shm") as f:
            columns = f.readline().split()
            rows = [dict(zip(columns, line.split())) for line in f]
        segment = [row for row in rows if int(row["shmid"]) == shmid]
        self.assertEqual([(int(r["perms"], 8) & 0o777, int(r["uid"])) for r in segment],
                         [(0o600, nobody)])
        sim = self.simulator(kind=SVA_SCAN, files=directory, uid=nobody)
        # Paths are the guest's own (a Windows guest here), never local.
        for handle, (name, status) in enumerate((("eicar.com", 300), ("clean.txt", 200)), 1):
            sim.script(op="serve", file=name)
            sim.script(op="scan", handle=handle, path="C:\\guest\\" + name, machine=GUEST_A,
                       object="ref-%d" % handle)
            reply = sim.next(SCAN)
            self.assertEqual(reply.handle, handle)
            self.assertEqual(reply.word(7), status, name)
        # Several scans on the one connection: each waits its turn, none
        # times out.
        sim.script(op="serve", file="same.txt")
        for handle in range(10, 14):
            sim.script(op="scan", handle=handle, path="C:\\guest\\same.txt", machine=GUEST_A,
                       object="ref")
        replies = sorted((sim.next(SCAN) for _ in range(4)), key=lambda m: m.handle)
        self.assertEqual([(m.handle, m.word(7)) for m in replies],
                         [(h, 200) for h in range(10, 14)])

    def test_guest_paths_are_never_opened_here(self):
        nobody = pwd.getpwnam("nobody").pw_uid
        directory = self.files({"eicar.com": TEST_STRING, "clean.txt": b"nothing here\n" * 300})
        # Local files at the guests' paths, which must not be read.
        local = "/run/guest-local"
        os.makedirs(local, exist_ok=True)
        planted = os.path.join(local, "planted.txt")
        hidden = os.path.join(local, "root-only.txt")
        for path, mode in ((planted, 0o644), (hidden, 0o600)):
            with open(path, "wb") as f:
                f.write(TEST_STRING)
            os.chmod(path, mode)
        sim = self.simulator(kind=SVA_SCAN, files=directory, uid=nobody)
        cases = [
            # the guest's path, the file the guest serves, status
            ("/etc/passwd", "eicar.com", 300),
            (planted, "clean.txt", 200),
            (hidden, "eicar.com", 300),
        ]
        for handle, (path, served, status) in enumerate(cases, 20):
            with self.subTest(path):
                sim.script(op="serve", file=served)
                sim.script(op="scan", handle=handle, path=path, machine=GUEST_A, object="ref")
                reply = sim.next(SCAN)
                self.assertEqual((reply.handle, reply.word(5), reply.word(7)), (handle, 0, status))
                if status == 300:
                    # The threat is reported under the guest's path as given.
                    wait_for(lambda: any(path in line and "infected" in line.lower()
                                         for line in self.daemon.syslog().splitlines()),
                             "the threat line of " + path)
        self.assertNotIn("/dev/fd/", self.daemon.syslog())


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
