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
import threading
import time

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


STATS = 16
SESSION_BEGIN = 12
WATCH, UNWATCH = 2050, 2051
ONACCESS = 0x2000114
MIB = 1 << 20
# The scanner's default pools: 2 fast, 2 shared and 4 normal workers.
WORKERS = 8
STATS_REQUESTS = 10000
SESSION_BEGINS = 1100
WATCHES = 2000
LONG_PATH = "daemon.settings.general." + "x" * (64 * 1024)
WATCHED_PATH = "daemon.settings.general.num_thrd_fast"
GROWTH_MAX = 64 * MIB
SPARSE_SIZE = 1 << 50
# A type the scanner takes and ignores.
IGNORED = 47
BIG_FRAME = 16 * MIB
BIG_REQUESTS = 24
# A user's share of the scanner's connections.
USER_CONNECTIONS = 16
# The resource table's figures the byte rows reach: the longest frame of a
# peer without privileges, one user's memory budget (its reading pauses)
# and far above it (its heaviest connection ends).
FRAME_BOUND = 128 * 1024
USER_BUDGET = 16 * MIB
USER_FAR_ABOVE = 32 * MIB
# The most one user can make the scanner keep, from the table: what its
# budget counts, up to far above it; the rows outside the budget (64
# sessions, 64 watches per connection; 7 and 11 MiB in their own rows);
# the sanitizer's quarantine of freed blocks (8 MiB).
WORST_GROWTH = USER_FAR_ABOVE + 20 * MIB + 8 * MIB


def send_unread(client, frames, seconds):
    """Sends frames without reading a reply, for as long as the scanner
    takes them within seconds; how many went out."""
    client.sock.settimeout(seconds)
    sent = 0
    try:
        for data in frames:
            client.sock.sendall(data)
            sent += 1
    except socket.timeout:
        pass
    client.sock.settimeout(None)
    return sent


def unfinished_frame(length, msg_type=IGNORED):
    """A frame of msg_type announcing length bytes, all but its last."""
    return struct.pack("<6I", length, msg_type, 0, ONDEMAND, 0, 0) + bytes(length - 25)


def send_while_read(client, data, seconds):
    """Sends data for as long as the scanner reads it within seconds;
    whether all of it went out (not when the scanner stopped reading or
    ended the connection)."""
    try:
        client.sock.settimeout(seconds)
        client.sock.sendall(data)
        client.sock.settimeout(None)
        return True
    except OSError:
        # Closed by the scanner, out of time, or closed by the row's end.
        return False


class ResourceCase(DoorCase):
    """The resource rows, and the scanner's growth while they hold."""

    @classmethod
    def setUpClass(cls):
        # Growth is what the scanner keeps: the sanitizer's quarantine of
        # freed blocks (256 MiB by default) would count refused requests.
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (saved + ":" if saved else "") + "quarantine_size_mb=8"
        try:
            super().setUpClass()
        finally:
            if saved is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = saved

    def nobody(self, component=ONDEMAND):
        client = self.client(component=component)
        client.component = component
        return client

    def sparse_file(self):
        folder = os.path.join(FILES, "nobody")
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, NOBODY, NOBODY)
        path = os.path.join(folder, "sparse")
        with open(path, "wb") as f:
            f.truncate(SPARSE_SIZE)
        os.chown(path, NOBODY, NOBODY)
        return path

    def assert_root_served(self, pid):
        """The scanner kept its pid; root's ping, scan and session begin on
        new connections, and an on-access agent's scan, come within the
        deadline."""
        self.assertEqual(self.daemon.scanner_pid(), pid, "the scanner kept its pid")
        readable = self.file("root-readable.txt", 0o644)
        with self.daemon.client() as root:
            root.connection_check(component=ONDEMAND, name="sci", timeout=ANSWERED_WITHIN)
        with self.daemon.client() as root:
            root.connection_check(component=ONDEMAND, name="sci", timeout=ANSWERED_WITHIN)
            root.send(SCAN, handle=77, component=ONDEMAND, name=PROFILE,
                      words={6: 0, 22: 0}, strings={7: readable})
            self.assertEqual(verdict(root.wait_for(SCAN, ANSWERED_WITHIN)), INFECTED)
        with self.daemon.client() as root:
            root.connection_check(component=ONDEMAND, name="sci", timeout=ANSWERED_WITHIN)
            root.send(SESSION_BEGIN, handle=78, component=ONDEMAND, name=PROFILE,
                      words={6: 0, 13: 0})
            reply = root.wait_for(SESSION_BEGIN, ANSWERED_WITHIN)
            self.assertEqual(reply.word(5), 0, "root's session begin answered without error")
            self.assertNotEqual(reply.word(7), 0, "root's session begin got a session")
        with self.daemon.client() as agent:
            agent.connection_check(component=ONACCESS, name="fac", timeout=ANSWERED_WITHIN)
            agent.send(SCAN, handle=79, component=ONACCESS, words={6: 0, 22: 0},
                       strings={7: readable})
            self.assertEqual(verdict(agent.wait_for(SCAN, ANSWERED_WITHIN)), INFECTED)

    def resource_row(self, what, run):
        """run() does the peer's worst and gives the clients it holds; the
        scanner grows by less than the bound and serves root while they
        stay, and the row's hold goes with them."""
        with self.subTest(what):
            pid = self.daemon.scanner_pid()
            before = running_daemon.memory_bytes(pid, "VmRSS")
            held = run()
            growth = running_daemon.memory_bytes(pid, "VmRSS") - before
            # The figure the bound is measured against, for the log.
            print("%s: the scanner grew by %.1f MiB" % (what, growth / MIB), file=sys.stderr)
            self.assertLess(growth, GROWTH_MAX, what)
            self.assert_root_served(pid)
            for client in held:
                client.close()

    def unidentified(self):
        """A connection of the peer whose first message is the row's own."""
        address = daemon_client.socket_address(self.daemon.block().socket_name)
        client = Adopted(connect_as(NOBODY, address, []))
        self.addCleanup(client.close)
        return client

    # The rows. With answered, each waits for the scanner's answers and
    # checks them; without, it only sends, as a peer doing its worst does.
    def unread_statistics(self, answered=True, connections=1):
        frame = daemon_client.frame(STATS, component=ONDEMAND, words={7: 0})
        held = [self.unidentified() for _ in range(connections)]
        for client in held:
            send_unread(client, [frame] * STATS_REQUESTS, 3)
        return held

    def sparse_scans(self, answered=True, count=WORKERS + 2):
        path = self.sparse_file()
        held = []
        # Sent as each connection's first message: the peer's own pings
        # would wait behind its share of the workers.
        for handle in range(1, count + 1):
            client = self.unidentified()
            client.send(SCAN, handle=handle, component=ONDEMAND, name=PROFILE,
                        words={6: 0, 22: 0}, strings={7: path})
            held.append(client)
        return held

    def session_begins(self, answered=True):
        client = self.unidentified()
        frame = daemon_client.frame(SESSION_BEGIN, component=ONDEMAND, name=PROFILE,
                                    words={6: 0, 13: 0})
        frames = [frame[:8] + struct.pack("<I", handle) + frame[12:]
                  for handle in range(1, SESSION_BEGINS + 1)]
        if not answered:
            send_unread(client, frames, 3)
            return [client]
        for data in frames:
            client.sock.sendall(data)
        opened = 0
        for _ in range(SESSION_BEGINS):
            reply = client.wait_for(SESSION_BEGIN, WAIT)
            opened += reply.word(5) == 0 and reply.word(7) != 0
        self.assertLess(opened, SESSION_BEGINS // 2, "a user holds only a share of the sessions")
        self.assertGreater(opened, 0)
        return [client]

    def watches(self, answered=True):
        client = self.unidentified()
        paths = [LONG_PATH if handle % 2 else WATCHED_PATH for handle in range(1, WATCHES + 1)]
        if not answered:
            send_unread(client, [daemon_client.frame(WATCH, handle=handle, component=ONDEMAND,
                                                     strings={7: path})
                                 for handle, path in enumerate(paths, 1)], 3)
            return [client]
        held = []
        for handle, path in enumerate(paths, 1):
            client.send(WATCH, handle=handle, component=ONDEMAND, strings={7: path})
            reply = client.wait_for(WATCH, WAIT)
            if reply.word(5) == 0:
                self.assertEqual(path, WATCHED_PATH, "a 64 KiB path is refused")
                held.append(reply.word(6))
        self.assertLess(len(held), WATCHES // 4, "a connection holds only a share of watches")
        self.assertGreater(len(held), 0)
        # The connection ends its own watch, and may then take one more. The
        # end has no answer and another worker may serve the next watch
        # first, refused at the bound: asked again until the end is done.
        client.send(UNWATCH, handle=1, component=ONDEMAND, words={6: held[0]})
        deadline = time.monotonic() + WAIT
        while True:
            client.send(WATCH, handle=2, component=ONDEMAND, strings={7: WATCHED_PATH})
            status = client.wait_for(WATCH, WAIT).word(5)
            if status == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(status, 0, "the watch its end made room for")
        return [client]


    def assert_ended(self, clients):
        for client in clients:
            # Closed with the bytes it never read: an end or a reset.
            with self.assertRaises((EOFError, ConnectionResetError)):
                client.receive(WAIT)

    def big_requests(self, answered=True):
        """Two endless scans hold the user's share of the workers; on
        another connection 24 requests of 16 MiB of a type the scanner
        takes and ignores. The announced length ends that connection."""
        held = self.sparse_scans(answered, count=2)
        client = self.unidentified()
        whole = unfinished_frame(BIG_FRAME) + b"\0"
        for _ in range(BIG_REQUESTS):
            if not send_while_read(client, whole, 3):
                break
        if answered:
            self.assert_ended([client])
        return held + [client]

    def half_sent_frames(self, answered=True, length=BIG_FRAME, connections=USER_CONNECTIONS):
        """Frames of length, all but their last byte, on as many
        connections."""
        held = []
        data = unfinished_frame(length)
        for _ in range(connections):
            client = self.unidentified()
            send_while_read(client, data, 3)
            held.append(client)
        if answered:
            self.assert_ended(held)
        return held

    def largest_frames_waiting(self, answered=True, connections=USER_CONNECTIONS - 2):
        """Two endless scans hold the user's share of the workers; on every
        other connection of its share, requests in frames of the longest
        length it may send wait for them, more than its budget: its reading
        pauses there."""
        held = self.sparse_scans(answered, count=2)
        frame = unfinished_frame(FRAME_BOUND) + b"\0"
        per_connection = 2 * USER_BUDGET // FRAME_BOUND // connections
        clients = [self.unidentified() for _ in range(connections)]
        # Each sends until all is read or its connection ends with the row;
        # paused connections hold their senders meanwhile.
        for client in clients:
            threading.Thread(target=send_while_read, args=(client, frame * per_connection, WAIT),
                             daemon=True).start()
        if answered:
            wait_for(lambda: "MEMORY" in self.daemon.syslog(), "the budget's event")
        return held + clients


class EveryResourceAtOnce(ResourceCase):
    def test_a_peer_doing_its_worst_on_every_resource_at_once(self):
        """Every resource row at once, from several connections of the same
        peer within seconds: root and the on-access agent are still served
        while the floods run and once every hold is in place."""
        pid = self.daemon.scanner_pid()
        before = running_daemon.memory_bytes(pid, "VmRSS")
        rows = [lambda: self.unread_statistics(False, connections=4),
                lambda: self.sparse_scans(False), lambda: self.session_begins(False),
                lambda: self.watches(False),
                # The byte rows: whichever of their connections the user's
                # share still takes.
                lambda: self.big_requests(False), lambda: self.half_sent_frames(False),
                lambda: self.half_sent_frames(False, length=FRAME_BOUND, connections=4),
                lambda: self.largest_frames_waiting(False, connections=8)]
        failures = []

        def run(row):
            try:
                row()
            except (BrokenPipeError, ConnectionResetError):
                # The user's share of connections taken by the other rows,
                # or a frame over its bound: the scanner ended this one.
                pass
            except Exception as failure:  # reported on the test's thread
                failures.append(failure)
        threads = [threading.Thread(target=run, args=(row,)) for row in rows]
        for thread in threads:
            thread.start()
        self.assert_root_served(pid)
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        growth = running_daemon.memory_bytes(pid, "VmRSS") - before
        print("every row at once: the scanner grew by %.1f MiB" % (growth / MIB), file=sys.stderr)
        self.assertLess(growth, WORST_GROWTH)
        self.assert_root_served(pid)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
