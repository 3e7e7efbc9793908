#!/usr/bin/python3
"""Drives the real trov_scache under the fake daemon, inside the root
sandbox, with signed datagrams over 127.0.0.1.
Usage: trov_scache_e2e_test.py TROV_SCACHE"""

import glob
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from scache_harness_test import digest, sign  # noqa: E402

TROV_SCACHE = None
DAEMON_PATH = "/opt/zorv/trov/sbin/trov_daemon"
# The restricted user's folder of the log directory, which the daemon makes.
LOG_DIR = "/var/log/trov/agents"
WAIT = 30  # a safety net against a hung test, never a measurement


def key_bytes(text):
    return text.encode("utf-16-le")


def search(d, key):
    return sign(bytes([0, 0]) + d, key_bytes(key))


def insert(d, key, eb=7):
    return sign(bytes([0, 1]) + d + eb.to_bytes(4, "big") + b"\x01\x00\x00", key_bytes(key))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def settings(port, key="k3y", entries=1000, loglevel=2, **more):
    record = {"enabled": 1, "syslog_class": 0, "cache_entries": entries, "port": port,
              "hmac_key": key, "loglevel": loglevel}
    record.update(more)
    return record


def udp_inode(port):
    """The inode of the UDP socket bound to port, or None."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return fields[9]
    return None


def udp_drops(port):
    """Datagrams the kernel dropped for the UDP socket bound to port."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[-1])
    return 0


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Daemon:
    def __init__(self, record):
        self.dir = tempfile.mkdtemp()
        self.log = os.path.join(self.dir, "daemon.log")
        open(self.log, "w").close()
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "scache_e2e_daemon.py"),
             "--daemon-path", DAEMON_PATH, "--socket", "@trov-scache-e2e",
             "--product", "", "--log", self.log,
             "--settings", json.dumps({"plugins.scache": record})],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip().startswith("done")

    def lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def reports(self):
        out = []
        for line in self.lines():
            m = re.match(r"107 .* fresh=(\d+) searches=(\d+) errors=(\d+)", line)
            if m:
                out.append(tuple(int(v) for v in m.groups()))
        return out

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()


class Program:
    def __init__(self):
        self.proc = subprocess.Popen([TROV_SCACHE], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def wait(self):
        out, err = self.proc.communicate(timeout=WAIT + 30)
        self.stderr = err
        return self.proc.returncode


class E2E(unittest.TestCase):
    def setUp(self):
        os.makedirs(os.path.dirname(DAEMON_PATH), exist_ok=True)
        open(DAEMON_PATH, "a").close()
        os.makedirs(LOG_DIR, exist_ok=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(2)
        self.daemon = None
        self.program = None

    def tearDown(self):
        if self.program and self.program.proc.poll() is None:
            self.program.proc.kill()
            self.program.proc.wait()
        if self.daemon:
            self.daemon.stop()
        self.sock.close()

    def start(self, record, unpushed=None):
        self.daemon = Daemon(record)
        if unpushed:
            self.daemon.command("unpushed plugins.scache " + json.dumps(unpushed))
        self.program = Program()
        wait_for(lambda: any(l.startswith("2050 ") for l in self.daemon.lines())
                 or self.program.proc.poll() is not None, "the subscription")
        self.assertIsNone(self.program.proc.poll(), "trov_scache ended early")

    def exchange(self, port, datagram):
        """The reply to a datagram, or None when none came."""
        self.sock.sendto(datagram, ("127.0.0.1", port))
        try:
            return self.sock.recv(256)
        except socket.timeout:
            return None

    def found(self, port, key, d):
        reply = self.exchange(port, search(d, key))
        return reply is not None and reply[20:24] == (7).to_bytes(4, "big")

    def push(self, record):
        self.daemon.command("set " + json.dumps(record))

    def settle(self, port, key):
        """Waits until datagrams sent now are handled after the push."""
        wait_for(lambda: self.exchange(port, search(digest(999), key)) is not None,
                 "the server to answer")

    def test_serves_reports_and_stops_on_sigterm(self):
        port = free_port()
        self.start(settings(port, loglevel=3))
        self.sock.sendto(insert(digest(1), "k3y"), ("127.0.0.1", port))
        self.assertTrue(self.found(port, "k3y", digest(1)))
        self.sock.sendto(insert(digest(2), "wrong"), ("127.0.0.1", port))
        self.sock.sendto(b"\x00" * 10, ("127.0.0.1", port))
        wait_for(lambda: (1, 1, 2) in self.daemon.reports(), "a report of 1 fresh, 1 search, 2 errors")
        first = self.daemon.reports()
        wait_for(lambda: len(self.daemon.reports()) >= len(first) + 2, "more reports")
        for line in self.daemon.lines():
            if line.startswith("107 "):
                self.assertIn("component=0x2000118 name_at=0 error_at=0", line)

        before = len(self.daemon.reports())
        self.program.proc.send_signal(signal.SIGUSR1)
        wait_for(lambda: (0, 0, 0) in self.daemon.reports()[before:] or
                 (1, 0, 0) in self.daemon.reports()[before:], "a report after clearing")
        after = self.daemon.reports()[before:]
        self.assertEqual(after[0], (1, 1, 2))

        self.program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.program.wait(), 0)
        unsubscribed = [l for l in self.daemon.lines() if l.startswith("2051 ")]
        self.assertEqual(len(unsubscribed), 1)
        self.assertIn("subscription=100", unsubscribed[0])
        logs = glob.glob(os.path.join(LOG_DIR, "scache-*.log"))
        self.assertEqual([os.path.basename(p) for p in logs],
                         [time.strftime("scache-%Y%m%d.log")])
        with open(logs[0]) as f:
            text = f.read()
        self.assertRegex(text, r"\|INFO\|ServerStats: hmac_error=1 message_error=1")
        self.assertEqual(len(re.findall(r"ServerStats:", text)), 1)

    def test_flood_of_bad_datagrams_leaves_a_short_log_and_exact_counters(self):
        for path in glob.glob(os.path.join(LOG_DIR, "scache-*.log")):
            os.remove(path)
        self.addCleanup(lambda: [os.remove(p) for p in glob.glob(os.path.join(LOG_DIR, "*.log"))])
        port = free_port()
        self.start(settings(port, loglevel=4))
        kinds = {"Incorrect request size": b"\x00" * 10,
                 "HMAC check failed": insert(digest(1), "wrong")}
        sent = 0
        # In rounds the socket's buffer holds; a search answered ends each.
        for _ in range(1000):
            for datagram in kinds.values():
                for _copy in range(50):
                    self.sock.sendto(datagram, ("127.0.0.1", port))
                    sent += 1
            self.settle(port, "k3y")
        self.assertEqual(sent, 100000)
        handled = sent - udp_drops(port)
        wait_for(lambda: any(r[2] == handled for r in self.daemon.reports()),
                 "a report of %d errors" % handled)
        # The statistics line, then the counters start again from zero.
        before = len(self.daemon.reports())
        self.program.proc.send_signal(signal.SIGUSR1)
        wait_for(lambda: any(r[2] == 0 for r in self.daemon.reports()[before:]),
                 "a report after clearing")
        self.program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.program.wait(), 0)

        (path,) = glob.glob(os.path.join(LOG_DIR, "scache-*.log"))
        with open(path) as f:
            text = f.read()
        self.assertLess(len(text), 64 * 1024, "a paced log, not one line per datagram")
        logged = 0
        for kind in kinds:
            written = len(re.findall(r"\|WARNING\|%s" % kind, text))
            left_out = sum(int(n) for n in re.findall(
                r"\|WARNING\|(\d+) more lines like \"%s" % kind, text))
            self.assertGreater(left_out, 0, kind)
            logged += written + left_out
        self.assertEqual(logged, handled, "every bad datagram is a line or counted as left out")
        stats = re.search(r"ServerStats: hmac_error=(\d+) message_error=(\d+)", text)
        self.assertEqual(int(stats.group(1)) + int(stats.group(2)), handled)

    def test_pushes_change_key_capacity_and_port(self):
        port = free_port()
        self.start(settings(port))
        self.sock.sendto(insert(digest(1), "k3y"), ("127.0.0.1", port))
        self.assertTrue(self.found(port, "k3y", digest(1)))
        inode = udp_inode(port)

        self.push(settings(port, key="new"))
        self.settle(port, "new")
        self.assertEqual(udp_inode(port), inode)
        self.assertIsNone(self.exchange(port, search(digest(1), "k3y")))
        self.assertTrue(self.found(port, "new", digest(1)))

        self.push(settings(port, key="new", entries=5000))
        self.sock.sendto(insert(digest(2), "new"), ("127.0.0.1", port))
        self.assertTrue(self.found(port, "new", digest(2)))
        self.assertEqual(udp_inode(port), inode)
        self.assertTrue(self.found(port, "new", digest(1)))

        new_port = free_port()
        self.push(settings(new_port, key="new", entries=5000))
        self.settle(new_port, "new")
        self.assertIsNone(udp_inode(port))
        self.assertIsNone(self.exchange(port, search(digest(1), "new")))
        self.assertTrue(self.found(new_port, "new", digest(1)))
        self.assertTrue(self.found(new_port, "new", digest(2)))

        # Unusable pushes keep the server as it is.
        for record in (settings(0, key="new"), settings(new_port, key="new", entries=0),
                       settings(new_port, key="new", enabled=True)):
            self.push(record)
        self.assertTrue(self.found(new_port, "new", digest(1)))
        self.assertIsNone(self.program.proc.poll())

        self.push(settings(new_port, key="new", loglevel=5))
        self.assertEqual(self.program.wait(), 65)

    def test_a_change_before_the_subscription_is_taken_is_served(self):
        port, new_port = free_port(), free_port()
        self.start(settings(port), unpushed=settings(new_port, key="new"))
        self.settle(new_port, "new")
        self.assertIsNone(udp_inode(port))

    def test_daemon_closing_the_connection_stops_it(self):
        self.start(settings(free_port()))
        self.daemon.command("close")
        self.assertEqual(self.program.wait(), 0)

    def test_frame_outside_the_size_bounds_ends_the_connection(self):
        for size in (0, 8, 16 * 1024 * 1024 + 1):
            with self.subTest(size=size):
                self.start(settings(free_port()))
                try:
                    self.daemon.command("frame %d" % size)
                    self.assertEqual(self.program.wait(), 0, self.program.stderr)
                    wait_for(lambda: "peer closed" in self.daemon.lines(),
                             "the connection to close")
                finally:
                    self.daemon.stop()
                    self.daemon = None

    def burst(self, port, key, first, count):
        """Sends count searches at once and checks every reply, in order."""
        for i in range(first, first + count):
            self.sock.sendto(search(digest(i), key), ("127.0.0.1", port))
        keys = [self.sock.recv(256)[:20] for _ in range(count)]
        self.assertEqual(keys, [digest(i) for i in range(first, first + count)])

    def test_bursts_beyond_one_wake_up_are_answered_whole_and_in_order(self):
        port = free_port()
        self.start(settings(port))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.burst(port, "k3y", 0, 150)  # more than two wake-ups' worth
        # The daemon link is still served: a push after the burst applies.
        self.push(settings(port, key="new"))
        self.settle(port, "new")
        self.burst(port, "new", 150, 150)
        wait_for(lambda: any(r[1] >= 300 for r in self.daemon.reports()), "a report of the searches")

    def test_push_written_in_two_parts_is_read_whole(self):
        port = free_port()
        self.start(settings(port))
        self.daemon.command("split " + json.dumps(settings(port, key="new")))
        self.settle(port, "new")
        self.sock.sendto(insert(digest(1), "new"), ("127.0.0.1", port))
        self.assertTrue(self.found(port, "new", digest(1)))

    def test_start_up_failures(self):
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        busy.bind(("0.0.0.0", 0))
        cases = [
            ("unreadable settings", settings(free_port(), enabled="yes"), 65),
            ("port out of range", settings(70000), 65),
            ("loglevel 5", settings(free_port(), loglevel=5), 65),
            ("port in use", settings(busy.getsockname()[1]), 69),
        ]
        for name, record, status in cases:
            with self.subTest(name):
                self.daemon = Daemon(record)
                self.program = Program()
                self.assertEqual(self.program.wait(), status, self.program.stderr)
                self.daemon.stop()
                self.daemon = None
        busy.close()

    def test_without_a_daemon_exits_69(self):
        self.program = Program()
        self.assertEqual(self.program.wait(), 69)


if __name__ == "__main__":
    TROV_SCACHE = sys.argv.pop(1)
    unittest.main()
