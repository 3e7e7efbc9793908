#!/usr/bin/python3
"""The scanner's door, tried by a client without privileges (uid 65534)
against the real trov_daemon of the build tree in the root sandbox's daemon
mode. Every field of such a client's request is data: a display name is
never opened, metadata records that hold addresses or another process's
segment are refused, objects come only from what the client itself opens
or passes, and nothing it names or passes holds a scan worker or fills the
scanner's descriptor table. After each row the scanner keeps its pid and a
bounded descriptor count, and root's ping and scan on a new connection are
answered.

Usage: scanner_door_daemon_test.py --build-dir DIR [TEST...]"""

import ctypes
import os
import re
import shutil
import signal
import socket
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from peer_paths_daemon_test import ensure_account, renaming_forever  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import Adopted, connect_as, descriptor_as, NOBODY  # noqa: E402
from scan_request_daemon_test import ERRNO_CODES, PROFILE, TEST_STRING  # noqa: E402

BUILD_DIR = None
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
FILES = "/run/scanner-door"
SCAN = 4
CHECK = 1
ONDEMAND, GUI, STARTUP = 0x2000100, 0x200010F, 0x2000119
PARAM_LIST = 0x200
INFECTED = 300
REFUSED = "refused"
CONFIGURED = "trovdoor"
# Root's own answers after each row come within this many seconds: a
# deadline rather than a measurement.
ANSWERED_WITHIN = 5
# Descriptors the scanner may hold beyond its count before a row.
DESCRIPTOR_SLACK = 32
UNCLAIMED_DESCRIPTORS = 1100
RENAMED_LOOKUPS = 300
# A group of no account: only a peer that holds it in its own groups reads
# a file of that group.
SHARED_GROUP = 4242
# Option tags of the stream options and the engine's object stream tag.
MEMORY, SEGMENT, SYNC = 7, 13, 17
ENGINE_STREAM = 0xF03E9
HOSTILE_ADDRESS = 0x4141414141414140

_libc = ctypes.CDLL(None, use_errno=True)
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
IPC_PRIVATE, IPC_CREAT, IPC_RMID = 0, 0o1000, 0


def record(tag, payload):
    return struct.pack("<II", tag, len(payload)) + payload


def param_list(*records):
    """A tagged parameter list: the records, then the zero terminator."""
    return b"".join(records) + struct.pack("<II", 0, 0)


def memory_record():
    """A memory-block record whose block and final length lie at an
    address of the sender's choosing."""
    return record(MEMORY, struct.pack("<IIQQQ", 32, 0, 4, HOSTILE_ADDRESS, HOSTILE_ADDRESS))


def segment_record(shmid):
    """A shared-segment record naming System V segment shmid."""
    digits = (str(shmid) + "\0").encode("utf-16-le")
    return record(SEGMENT, struct.pack("<IIQIIQ", 32, 0, len(TEST_STRING), 32, 0, 0) + digits)


def sync_record():
    return record(SYNC, struct.pack("<IIQQQ", 32, 0, HOSTILE_ADDRESS, HOSTILE_ADDRESS, 0))


def root_segment(content):
    """A root 0600 System V segment holding content; its id."""
    shmid = _libc.shmget(IPC_PRIVATE, len(content), IPC_CREAT | 0o600)
    if shmid < 0:
        raise OSError(ctypes.get_errno(), "shmget")
    at = _libc.shmat(shmid, None, 0)
    ctypes.memmove(at, content, len(content))
    _libc.shmdt(ctypes.c_void_p(at))
    return shmid


# The reasons of error replies: the platform's own codes of EACCES, EPERM
# and EINVAL.
NOT_READABLE, NOT_PERMITTED, NOT_A_FILE = 13, 36, 10


def reason_of(reply):
    """The platform code an error reply names as its reason, or None."""
    for number in range(1, 256):
        text = "{Reason}=%d" % (ERRNO_CODES | number)
        at = reply.data.find(text.encode("utf-16-le"))
        following = reply.data[at + 2 * len(text):at + 2 * len(text) + 1]
        if at >= 0 and not following.isdigit():
            return number
    return None


def verdict(reply):
    """A scan reply's AV status, or (REFUSED, errno) for an error reply."""
    if reply.word(5) == 0:
        return reply.word(7)
    return REFUSED, reason_of(reply)


class DoorCase(running_daemon.DaemonTestCase):
    user = CONFIGURED

    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    @classmethod
    def setUpClass(cls):
        ensure_account(CONFIGURED)
        super().setUpClass()

    def setUp(self):
        os.makedirs(FILES, exist_ok=True)
        os.chmod(FILES, 0o755)
        self.addCleanup(shutil.rmtree, FILES, True)
        self.secret = self.file("secret.txt", 0o600)

    def file(self, name, mode, group=0, content=TEST_STRING):
        path = os.path.join(FILES, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chown(path, 0, group)
        os.chmod(path, mode)
        return path

    def client(self, uid=NOBODY, component=ONDEMAND, groups=()):
        address = daemon_client.socket_address(self.daemon.block().socket_name)
        client = Adopted(connect_as(uid, address, list(groups)))
        self.addCleanup(client.close)
        client.connection_check(component=component, name="sci", timeout=WAIT)
        return client

    def scan(self, client, handle, flags=0, path=None, display=None, metadata=None,
             engine_block=None, fd=None, component=ONDEMAND):
        strings = {}
        words = {6: flags, 22: 0}
        if path is not None:
            strings[7] = path
        if display is not None:
            strings[8] = display
        if metadata is not None:
            strings[15] = metadata
        if engine_block is not None:
            strings[17] = engine_block
            words[18] = len(engine_block)
        client.send(SCAN, handle=handle, component=component, name=PROFILE, fd=fd,
                    words=words, strings=strings)
        reply = client.wait_for(SCAN, WAIT)
        self.assertEqual(reply.handle, handle)
        return verdict(reply)

    def scanner_descriptors(self, pid):
        return len(os.listdir("/proc/%d/fd" % pid))

    def assert_door_holds(self, pid, descriptors):
        """The scanner kept its pid and a bounded descriptor count, and
        answers root's ping and scan on a new connection."""
        self.assertEqual(self.daemon.scanner_pid(), pid, "the scanner kept its pid")
        wait_for(lambda: self.scanner_descriptors(pid) <= descriptors + DESCRIPTOR_SLACK,
                 "the scanner's descriptors back within bounds")
        readable = self.file("root-readable.txt", 0o644)
        with self.daemon.client() as root:
            root.connection_check(component=ONDEMAND, name="sci", timeout=ANSWERED_WITHIN)
            root.send(SCAN, handle=77, component=ONDEMAND, name=PROFILE,
                      words={6: 0, 22: 0}, strings={7: readable})
            self.assertEqual(verdict(root.wait_for(SCAN, ANSWERED_WITHIN)), INFECTED)

    def door_row(self, what, run):
        """Runs one row: run() gives the verdicts it got; none may be a
        detection, and the door must hold after it."""
        with self.subTest(what):
            pid = self.daemon.scanner_pid()
            descriptors = self.scanner_descriptors(pid)
            verdicts = run()
            self.assertNotIn(INFECTED, verdicts, what)
            self.assert_door_holds(pid, descriptors)
            return verdicts


class ScannerDoor(DoorCase):
    def test_what_a_peer_without_privileges_names_never_reaches_roots_data(self):
        shmid = root_segment(TEST_STRING)
        self.addCleanup(_libc.shmctl, shmid, IPC_RMID, None)
        fifo = os.path.join(FILES, "fifo")
        os.mkfifo(fifo, 0o666)
        refused = (REFUSED, NOT_READABLE)
        not_allowed = (REFUSED, NOT_PERMITTED)
        special = (REFUSED, NOT_A_FILE)

        def one(expected, **request):
            def run():
                got = self.scan(self.client(component=request.pop("component", ONDEMAND)),
                                1, **request)
                self.assertEqual(got, expected)
                return [got]
            return run

        rows = [
            # what, run
            ("display name of root's 0600 file, no path, sci", one(
                refused, display=self.secret)),
            ("display name of root's 0600 file, no path, gui", one(
                refused, display=self.secret, component=GUI)),
            ("display name of root's 0600 file, no path, sci startup", one(
                refused, display=self.secret, component=STARTUP)),
            ("parameter list, tag-7 record", one(
                not_allowed, flags=PARAM_LIST, path="/dev/null", metadata=param_list(
                    memory_record()))),
            ("parameter list, tag-13 record of root's 0600 segment", one(
                not_allowed, flags=PARAM_LIST, path="/dev/null", metadata=param_list(
                    segment_record(shmid)))),
            ("parameter list, tag-17 record", one(
                not_allowed, flags=PARAM_LIST, path="/dev/null", metadata=param_list(
                    sync_record()))),
            ("parameter list, an engine block naming the object's stream", one(
                not_allowed, flags=PARAM_LIST, path="/dev/null",
                engine_block=record(ENGINE_STREAM, struct.pack("<Q", HOSTILE_ADDRESS)))),
            ("parameter list, root's 0600 file by path", one(
                refused, flags=PARAM_LIST, path=self.secret)),
            ("parameter list, no path", one(refused, flags=PARAM_LIST, display=self.secret)),
            ("a FIFO as display name", one(refused, display=fifo)),
            ("a FIFO as path", one(special, path=fifo)),
            ("/dev/zero as display name", one(refused, display="/dev/zero")),
            ("/dev/zero as path", one(special, path="/dev/zero")),
            ("a parameter list of /dev/zero", one(special, flags=PARAM_LIST, path="/dev/zero")),
        ]
        for what, run in rows:
            self.door_row(what, run)

    def test_a_name_renamed_in_and_out_as_a_parameter_list(self):
        own = os.path.join(FILES, "nobody")
        away = os.path.join(FILES, "nobody-away")
        for folder in (own, away):
            os.mkdir(folder, 0o755)
            os.chown(folder, NOBODY, NOBODY)
        link = os.path.join(own, "link")
        os.symlink(self.secret, link)
        os.lchown(link, NOBODY, NOBODY)

        def run():
            renamer = renaming_forever(NOBODY, link, os.path.join(away, "link"))
            try:
                client = self.client()
                return [self.scan(client, handle, flags=PARAM_LIST, path=link)
                        for handle in range(1, RENAMED_LOOKUPS + 1)]
            finally:
                os.kill(renamer, signal.SIGKILL)
                os.waitpid(renamer, 0)
        verdicts = self.door_row("parameter list, a link renamed in and out", run)
        self.assertLessEqual(set(verdicts), {(REFUSED, NOT_READABLE), 200},
                             {str(v): verdicts.count(v) for v in set(verdicts)})

    def test_descriptors_no_request_takes_are_closed(self):
        def unclaimed():
            client = self.client()
            fd = descriptor_as(NOBODY, lambda: os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC),
                               "open /dev/null", [])
            try:
                for handle in range(1, UNCLAIMED_DESCRIPTORS + 1):
                    # The descriptor travels, the message does not ask for one.
                    socket.send_fds(client.sock, [daemon_client.frame(
                        CHECK, handle=handle, component=ONDEMAND)], [fd])
                    client.wait_for(CHECK, WAIT)
            finally:
                os.close(fd)
            return []
        self.door_row("%d pings each passing a descriptor" % UNCLAIMED_DESCRIPTORS, unclaimed)

        def flood():
            # The start of one message, each byte passing a descriptor: no
            # whole message ever takes them.
            client = self.client()
            fd = descriptor_as(NOBODY, lambda: os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC),
                               "open /dev/null", [])
            try:
                client.sock.sendall(struct.pack("<I", 1000))
                for _ in range(64):
                    socket.send_fds(client.sock, [b"\0"], [fd])
            except OSError:
                pass
            finally:
                os.close(fd)
            # Closed with the bytes it never read: an end or a reset.
            with self.assertRaises((EOFError, ConnectionResetError)):
                client.receive(WAIT)
            wait_for(lambda: "FDS" in self.daemon.syslog(), "the flood's event")
            return []
        self.door_row("a flood of descriptors inside one message", flood)

    def test_a_peer_reads_exactly_what_its_own_user_and_groups_may(self):
        shared = self.file("shared.txt", 0o640, group=SHARED_GROUP)
        readable = self.file("readable.txt", 0o644)
        cases = [
            # what, groups the peer connected with, file, flags, verdict
            ("a group the peer holds", [SHARED_GROUP], shared, 0, INFECTED),
            ("a group the peer does not hold", [], shared, 0, (REFUSED, NOT_READABLE)),
            ("a parameter list the peer may read", [], readable, PARAM_LIST, INFECTED),
        ]
        for handle, (what, groups, path, flags, expected) in enumerate(cases, 1):
            with self.subTest(what):
                self.assertEqual(self.scan(self.client(groups=groups), handle, flags=flags,
                                           path=path), expected)

    def test_addresses_are_refused_from_root_too(self):
        with self.daemon.client() as root:
            root.connection_check(component=ONDEMAND, name="sci", timeout=WAIT)
            self.assertEqual(self.scan(root, 3, flags=PARAM_LIST, path="/dev/null",
                                       metadata=param_list(memory_record())),
                             (REFUSED, NOT_PERMITTED))


def table_types():
    """Every request type of the dispatcher's table."""
    values = {}
    for header in os.listdir(os.path.join(SOURCE_ROOT, "ipc")):
        if header.endswith(".h"):
            with open(os.path.join(SOURCE_ROOT, "ipc", header)) as f:
                values.update(re.findall(r"\b(IPC_MSG_\w+) = (\d+)", f.read()))
    with open(os.path.join(SOURCE_ROOT, "daemon", "dispatch", "request_table.cpp")) as f:
        names = re.findall(r"^\s*\{(IPC_MSG_\w+),", f.read(), re.M)
    return [int(values[name]) for name in names]


def level0_senders():
    """The component ids of the client kinds any user may claim."""
    with open(os.path.join(SOURCE_ROOT, "daemon", "core", "client_kinds.cpp")) as f:
        text = f.read()
    return [int(found, 16) for found in
            re.findall(r'\{"\w+", (0x[0-9A-F]+), nullptr, 0, \w+, \w+, false\}', text)]


# Types whose handler starts work outside the scanner (an update run, a
# version check over the network): asked once each, not per sender and flag.
OUTSIDE_WORK = {5, 42}
FLAG_BITS = 16
BATCH = 200


class DispatcherTable(DoorCase):
    def requests(self, shmid):
        """{sender: [(type, flags, strings)]} over the table: for every type,
        every sender with the flag bits in turn and every flag bit with the
        senders in turn; for scans every sender with every flag bit. Each
        names root's secret one of three ways in turn."""
        senders = level0_senders()
        namings = [
            {7: self.secret},
            {8: self.secret},
            {15: param_list(segment_record(shmid), record(22, self.secret.encode())),
             7: "/dev/null"},
        ]
        by_sender = {sender: [] for sender in senders}
        count = 0
        for msg_type in table_types():
            if msg_type in OUTSIDE_WORK:
                pairs = [(senders[0], 0)]
            elif msg_type == SCAN:
                pairs = [(s, 1 << b) for s in senders for b in range(FLAG_BITS)]
            else:
                pairs = ([(s, 1 << (i % FLAG_BITS)) for i, s in enumerate(senders)] +
                         [(senders[b % len(senders)], 1 << b) for b in range(FLAG_BITS)])
            for sender, flags in pairs:
                count += 1
                by_sender[sender].append((msg_type, flags, namings[count % len(namings)]))
        return by_sender

    def run_batch(self, client, batch, first_handle):
        """Sends batch, then a ping; the handles of scans answered as a
        detection once every scan and the ping are answered."""
        scans, detections = 0, []
        for handle, (msg_type, flags, strings) in enumerate(batch, first_handle):
            client.send(msg_type, handle=handle, component=client.component, name=PROFILE,
                        words={6: flags, 22: 0}, strings=dict(strings))
            scans += msg_type == SCAN
        sentinel = first_handle + len(batch)
        client.send(CHECK, handle=sentinel, component=client.component)
        answered, pinged = 0, False
        while answered < scans or not pinged:
            reply = client.receive(WAIT)
            if reply.type == SCAN:
                answered += 1
                if verdict(reply) == INFECTED:
                    detections.append(reply.handle)
            pinged = pinged or (reply.type == CHECK and reply.handle == sentinel)
        return detections

    def test_no_request_of_the_table_yields_a_detection_or_a_crash(self):
        shmid = root_segment(TEST_STRING)
        self.addCleanup(_libc.shmctl, shmid, IPC_RMID, None)
        pid = self.daemon.scanner_pid()
        sent, detections = 0, []
        for sender, requests in self.requests(shmid).items():
            client = self.client(component=sender)
            client.component = sender
            for at in range(0, len(requests), BATCH):
                batch = requests[at:at + BATCH]
                detections += self.run_batch(client, batch, sent + 1)
                sent += len(batch) + 1
                self.assertEqual(self.daemon.scanner_pid(), pid, "the scanner kept its pid")
        self.assertGreater(sent, 2000)
        self.assertEqual(detections, [])
        self.assert_door_holds(pid, self.scanner_descriptors(pid))


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
