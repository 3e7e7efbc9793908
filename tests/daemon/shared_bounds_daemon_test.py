#!/usr/bin/python3
"""The bounds the whole scanner shares, tried by users without privileges
(uids 65534, 1 and 2) against the real trov_daemon of the build tree in the
root sandbox's daemon mode: the waiting requests, the event log and what
sessions leave behind. The rows are one table; after each, root's ping on
a new connection and on one opened before the row, and an on-access
agent's scan, are answered within the deadline.

Usage: shared_bounds_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import Adopted, connect_as  # noqa: E402
from scanner_door_daemon_test import (  # noqa: E402
    ANSWERED_WITHIN, FILES, IGNORED, INFECTED, MIB, ONACCESS, ONDEMAND, PROFILE, SCAN,
    SESSION_BEGIN, SPARSE_SIZE, DoorCase, verdict)

BUILD_DIR = None
USERS = (65534, 1, 2)
SESSION_END = 13
# Each user holds its share of the workers with endless scans of its own.
SCANS_PER_USER = 2
# The peer's requests of the first row, as the attack on the queue sends
# them: 31 frames of 24 bytes on a connection it then closes, for this
# long (three users send more than the 131 072 requests of root's part
# meanwhile); then each connection of its share kept open with more
# requests than one connection may have waiting.
CLOSING_SECONDS = 20
FRAMES_PER_CLOSED = 31
USER_CONNECTIONS = 16
FRAMES_PER_HELD = 200
# The second row: one user's frames naming a client kind that does not
# exist, for this long, while root sends its own events, each of them a
# request of a type that does not exist.
FLOOD_SECONDS = 20
UNKNOWN_KIND = 0x2FFFFF0
ROOT_EVENTS = 20
ROOT_EVENT_PAUSE = 0.5
ROOT_TYPES = range(60001, 60001 + ROOT_EVENTS)
EVENT_LOG = os.path.join(install_tree.MODULES, "eventlog.dat")
# What one user's flood may add to the event log: one record a minute per
# reason it can cause (the refused kind; unsent replies and memory should
# it stop reading), with room for the scanner's own events meanwhile.
FLOOD_RECORDS_MAX = 8
FLOOD_BYTES_MAX = 64 * 1024
# The third row: session begins and ends on one connection, in batches
# within the user's share of sessions. A session left 32 bytes on its
# connection: the growth allowed is 4 MiB for 400 000 of them (10 bytes a
# cycle). The sanitizer's builds run slower: 100 000 of them may grow by
# 3 MiB (31 bytes a cycle, below the 48 a block of 32 takes with its
# header; its pools alone grow 0.5-1.1 MiB).
CYCLES = 400000
CYCLES_GROWTH_MAX = 4 * MIB
SANITIZED_CYCLES = 100000
SANITIZED_GROWTH_MAX = 3 * MIB
SESSION_BATCH = 32
# Cycles run before the growth is measured: the sanitizer's store of freed
# blocks (held to 1 MiB) and the allocator's pools fill first.
WARM_CYCLES = 40000
# Sessions of the user with a scan log: more than its share of logs.
LOGGED_SESSIONS = 300
SCAN_LOGS_PER_USER = 256


def records(path):
    """The event log's records as (value, body) pairs."""
    dump = os.path.join(BUILD_DIR, "tests", "daemon", "disklog_dump")
    done = subprocess.run([dump, path], capture_output=True, timeout=WAIT, check=True)
    rows = []
    for line in done.stdout.decode().splitlines():
        row = json.loads(line)
        rows.append((row["value"], bytes.fromhex(row["body"])))
    return rows


def as_user(uid, work):
    """Runs work() in a child running as uid (its own group, none else);
    the child's pid."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            work()
            status = 0
        finally:
            os._exit(status)
    return pid


def end_child(pid):
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


class SharedBounds(DoorCase):
    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    @classmethod
    def setUpClass(cls):
        # Growth is what the scanner keeps: the sanitizer's store of freed
        # blocks (256 MiB by default) would count every ended session.
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (saved + ":" if saved else "") + "quarantine_size_mb=1"
        try:
            super().setUpClass()
        finally:
            if saved is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = saved

    def address(self):
        return daemon_client.socket_address(self.daemon.block().socket_name)

    def user_client(self, uid):
        client = Adopted(connect_as(uid, self.address()))
        self.addCleanup(client.close)
        return client

    def user_sparse_file(self, uid):
        folder = os.path.join(FILES, "user%d" % uid)
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, uid, uid)
        path = os.path.join(folder, "sparse")
        with open(path, "wb") as f:
            f.truncate(SPARSE_SIZE)
        os.chown(path, uid, uid)
        return path

    def child(self, uid, work):
        pid = as_user(uid, work)
        self.addCleanup(end_child, pid)
        return pid

    def assert_root_answered(self, before):
        """Root's ping on the connection opened before the row and on a new
        one, and an on-access agent's scan, each within the deadline."""
        self.assertEqual(before.connection_check(handle=2, component=ONDEMAND, name="sci",
                                                 timeout=ANSWERED_WITHIN).handle, 2)
        with self.daemon.client() as root:
            root.connection_check(component=ONDEMAND, name="sci", timeout=ANSWERED_WITHIN)
        readable = self.file("root-readable.txt", 0o644)
        with self.daemon.client() as agent:
            agent.connection_check(component=ONACCESS, name="fac", timeout=ANSWERED_WITHIN)
            agent.send(SCAN, handle=79, component=ONACCESS, words={6: 0, 22: 0},
                       strings={7: readable})
            self.assertEqual(verdict(agent.wait_for(SCAN, ANSWERED_WITHIN)), INFECTED)

    def test_users_without_privileges_never_reach_roots_part(self):
        rows = [
            ("uids %s hold their workers and queue requests over connections they close, "
             "until they are not read" % (USERS,), self.queued_over_closed_connections),
            ("one user's unknown-kind flood for %d s while root writes %d events" % (
                FLOOD_SECONDS, ROOT_EVENTS), self.unknown_kind_flood),
            ("session begins and ends on one connection, and scan logs", self.session_cycles),
        ]
        for what, run in rows:
            with self.subTest(what):
                pid = self.daemon.scanner_pid()
                with self.daemon.client() as before:
                    before.connection_check(component=ONDEMAND, name="sci",
                                            timeout=ANSWERED_WITHIN)
                    stop = run()
                    self.assertEqual(self.daemon.scanner_pid(), pid, "the scanner kept its pid")
                    self.assert_root_answered(before)
                    stop()

    # The rows: each does the users' worst and gives what ends it.
    def queued_over_closed_connections(self):
        held = []
        for uid in USERS:
            path = self.user_sparse_file(uid)
            for handle in range(1, SCANS_PER_USER + 1):
                client = self.user_client(uid)
                client.send(SCAN, handle=handle, component=ONDEMAND, name=PROFILE,
                            words={6: 0, 22: 0}, strings={7: path})
                held.append(client)
        frame = daemon_client.frame(IGNORED, component=ONDEMAND)
        ready = []
        children = []
        for uid in USERS:
            reader, writer = os.pipe()
            address = self.address()

            def flood(writer=writer):
                sent = 0
                deadline = time.monotonic() + CLOSING_SECONDS
                while time.monotonic() < deadline:
                    try:
                        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                            sock.settimeout(ANSWERED_WITHIN)
                            sock.connect(address)
                            sock.sendall(frame * FRAMES_PER_CLOSED)
                            sent += FRAMES_PER_CLOSED
                    except OSError:
                        # Over its share of connections, or not read.
                        pass
                kept = []
                for _ in range(USER_CONNECTIONS):
                    try:
                        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        sock.settimeout(ANSWERED_WITHIN)
                        sock.connect(address)
                        sock.sendall(frame * FRAMES_PER_HELD)
                        kept.append(sock)
                    except OSError:
                        pass
                os.write(writer, struct.pack("<Q", sent))
                # Held until the row ends the child.
                signal.pause()

            children.append(self.child(uid, flood))
            os.close(writer)
            ready.append(reader)
        for reader in ready:
            data = os.read(reader, 8)
            os.close(reader)
            self.assertEqual(len(data), 8, "the flood of a user ran")
            print("queued over closed connections: %d requests" % struct.unpack("<Q", data)[0],
                  file=sys.stderr)

        def stop():
            for pid in children:
                end_child(pid)
            for client in held:
                client.close()
        return stop

    def unknown_kind_flood(self):
        before = records(EVENT_LOG)
        size_before = os.path.getsize(EVENT_LOG)
        address = self.address()
        frame = daemon_client.frame(IGNORED, component=UNKNOWN_KIND, name="nosuchkind")

        def flood():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(address)
                # The refusals are read as they come: the flood never pauses.
                drain = threading.Thread(target=lambda: [None for _ in iter(
                    lambda: sock.recv(1 << 16), b"")], daemon=True)
                drain.start()
                deadline = time.monotonic() + FLOOD_SECONDS
                burst = frame * 256
                while time.monotonic() < deadline:
                    sock.sendall(burst)

        flooder = self.child(USERS[0], flood)
        started = time.monotonic()
        with self.daemon.client() as root:
            root.connection_check(component=ONDEMAND, name="sci", timeout=ANSWERED_WITHIN)
            for msg_type in ROOT_TYPES:
                root.send(msg_type, handle=msg_type, component=ONDEMAND)
                reply = root.wait_for(msg_type, ANSWERED_WITHIN)
                self.assertNotEqual(reply.word(5), 0, "an unknown type is refused")
                time.sleep(ROOT_EVENT_PAUSE)
        os.waitpid(flooder, 0)
        self.assertLess(time.monotonic() - started, FLOOD_SECONDS + WAIT)
        texts = [("REQ%d" % msg_type).encode("utf-16-le") for msg_type in ROOT_TYPES]

        def added():
            rows = records(EVENT_LOG)
            known = set(value for value, _ in before)
            return [body for value, body in rows if value not in known]
        wait_for(lambda: all(any(text in body for body in added()) for text in texts),
                 "root's %d events in the event log" % ROOT_EVENTS)
        new = added()
        flood_records = [body for body in new if not any(text in body for text in texts)]
        growth = os.path.getsize(EVENT_LOG) - size_before
        print("unknown-kind flood: %d records of the flood and the scanner, the event log "
              "grew %d bytes" % (len(flood_records), growth), file=sys.stderr)
        self.assertLessEqual(len(flood_records), FLOOD_RECORDS_MAX)
        self.assertLess(growth, FLOOD_BYTES_MAX)
        return lambda: None

    def session_cycles(self):
        pid = self.daemon.scanner_pid()
        sanitized = running_daemon.build_setting(BUILD_DIR, "TROV_SANITIZE") == "ON"
        cycles = SANITIZED_CYCLES if sanitized else CYCLES
        bound = SANITIZED_GROWTH_MAX if sanitized else CYCLES_GROWTH_MAX
        client = self.user_client(USERS[0])
        client.connection_check(component=ONDEMAND, name="sci", timeout=ANSWERED_WITHIN)

        def run(count, scan_log=0):
            for first in range(0, count, SESSION_BATCH):
                batch = range(first, min(first + SESSION_BATCH, count))
                client.sock.sendall(b"".join(
                    daemon_client.frame(SESSION_BEGIN, handle=n + 1, component=ONDEMAND,
                                        name=PROFILE, words={6: 0, 9: scan_log, 13: 0})
                    for n in batch))
                opened = []
                for _ in batch:
                    reply = client.wait_for(SESSION_BEGIN, WAIT)
                    self.assertEqual(reply.word(5), 0, "a session begins")
                    self.assertNotEqual(reply.word(7), 0, "a session begins")
                    opened.append((reply.word(6), reply.word(7)))
                client.sock.sendall(b"".join(
                    daemon_client.frame(SESSION_END, handle=n + 1, component=ONDEMAND,
                                        words={6: 0, 7: slot, 8: session})
                    for n, (slot, session) in zip(batch, opened)))
                for _ in batch:
                    client.wait_for(SESSION_END, WAIT)

        run(WARM_CYCLES)
        before = running_daemon.memory_bytes(pid, "VmRSS")
        run(cycles)
        growth = running_daemon.memory_bytes(pid, "VmRSS") - before
        print("%d session cycles: the scanner grew by %.2f MiB (bound %.2f MiB)" % (
            cycles, growth / MIB, bound / MIB), file=sys.stderr)
        self.assertLess(growth, bound)

        def logs():
            return set(name for name in os.listdir(install_tree.MODULES)
                       if name.startswith("ndl") and name.endswith(".dat"))
        logs_before = logs()
        run(LOGGED_SESSIONS, scan_log=1)
        made = len(logs() - logs_before)
        print("%d sessions with a scan log left %d files" % (LOGGED_SESSIONS, made),
              file=sys.stderr)
        self.assertGreater(made, 0, "the sessions wrote scan logs")
        self.assertLessEqual(made, SCAN_LOGS_PER_USER)
        return client.close


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
