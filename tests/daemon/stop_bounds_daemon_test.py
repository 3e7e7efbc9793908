#!/usr/bin/python3
"""A stop and a start of the real trov_daemon take a bounded time whatever
a local user without privileges (uid 65534) and an update server do. One
table; each row starts an appliance of its own, holds it as the row says
and signals the manager: every process of the appliance ends within
STOP_BOUND (after SIGHUP: the new scanner answers root's ping within it,
and the stop after ends as well), and the manager exits 0. The last row
starts with 65 000 names of no account among the privileged users: it is
up within START_BOUND, and each process names the missing users in one
event.

Usage: stop_bounds_daemon_test.py --build-dir DIR [TEST...]"""

import collections
import http.server
import os
import re
import shutil
import signal
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from peer_paths_daemon_test import ensure_account  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import Adopted, connect_as, NOBODY  # noqa: E402
from scan_request_daemon_test import ONDEMAND, PROFILE  # noqa: E402

BUILD_DIR = None
# The bounds, never measurements: a stop ends, a start is up.
STOP_BOUND = 30
START_BOUND = 30
SCAN = 4
CONFIGURED = "trovstop"
FILES = "/run/stop-bounds"
SPARSE_SIZE = 1 << 50
# A user's share of the scan workers.
USER_WORKERS = 2
# The start-time update's version file: announced this long, sent this fast
# (above the client's low-speed limit, so only a stop ends it).
ANNOUNCED = 64 << 20
DRIP_BYTES = 2048
DRIP_SECONDS = 1
MISSING_NAMES = 65000
PRIVILEGED_USERS = "daemon.settings.security.privileges.users"
UNKNOWN_USER_EVENT = "0x15100105"
# The launch log's line of a scanner that its stop's deadline ended.
DEADLINE_LINE = "stop deadline"
# ... and of one that a stop ended during its start-time update.
CANCELLED_LINE = "stopped during the start-time update"


def children_of(pid):
    """The live processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and running_daemon.parent_of(int(entry)) == pid:
            if running_daemon.alive(int(entry)):
                found.append(int(entry))
    return found


def opened_by(pid, path):
    """How many of pid's descriptors are open on path."""
    count = 0
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                    count += 1
            except OSError:
                pass
    except FileNotFoundError:
        pass
    return count


class DrippingServer:
    """An update server on loopback whose update.ver never ends: it
    announces ANNOUNCED bytes and sends DRIP_BYTES every DRIP_SECONDS.
    asked counts the requests of update.ver begun."""

    def __init__(self):
        self.asked = 0
        self.stopped = threading.Event()
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), DripHandler)
        self.httpd.daemon_threads = True
        self.httpd.owner = self
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.httpd.server_address[1]

    def close(self):
        self.stopped.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class DripHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)

    def answer(self, with_body):
        owner = self.server.owner
        if not self.path.endswith("update.ver"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(ANNOUNCED))
        self.end_headers()
        if not with_body:
            return
        owner.asked += 1
        self.close_connection = True
        try:
            while not owner.stopped.wait(DRIP_SECONDS):
                self.wfile.write(b"; padding\n".ljust(DRIP_BYTES, b"x"))
                self.wfile.flush()
        except OSError:
            pass


class StopBounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ensure_account(CONFIGURED)

    def setUp(self):
        os.makedirs(FILES, exist_ok=True)
        os.chmod(FILES, 0o755)
        self.addCleanup(shutil.rmtree, FILES, True)
        self.addCleanup(running_daemon.kill_leftovers)

    def sparse_file(self):
        folder = os.path.join(FILES, "nobody")
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, NOBODY, NOBODY)
        path = os.path.join(folder, "sparse")
        with open(path, "wb") as f:
            f.truncate(SPARSE_SIZE)
        os.chown(path, NOBODY, NOBODY)
        return path

    def sparse_scans(self, daemon, count):
        """count scans of uid 65534's own endless sparse file, each the
        first message of a connection kept open, once the scanner reads
        the file for all it lets run: the rest wait behind the user's
        share of the workers."""
        path = self.sparse_file()
        address = daemon_client.socket_address(daemon.block().socket_name)
        for handle in range(1, count + 1):
            client = Adopted(connect_as(NOBODY, address, []))
            self.addCleanup(client.close)
            client.send(SCAN, handle=handle, component=ONDEMAND, name=PROFILE,
                        words={6: 0, 22: 0}, strings={7: path})
        running = min(count, USER_WORKERS)
        wait_for(lambda: opened_by(daemon.scanner_pid(), path) >= running,
                 "the scanner reading the sparse file", WAIT)

    def started(self, product="TROV", settings=None):
        daemon = running_daemon.RunningDaemon(BUILD_DIR, product=product, settings=settings,
                                              user=CONFIGURED)
        daemon.start()
        return daemon

    def assert_every_process_ends(self, daemon):
        manager = daemon.process.pid
        processes = [manager] + children_of(manager)
        signalled = time.monotonic()
        os.kill(manager, signal.SIGTERM)
        try:
            status = daemon.process.wait(STOP_BOUND)
        except Exception:
            raise AssertionError("the manager did not end within %d s; its launch log ends "
                                 "with %s" % (STOP_BOUND, running_daemon.launch_lines()[-6:]))
        self.assertEqual(status, 0)
        wait_for(lambda: not any(running_daemon.alive(pid) for pid in processes),
                 "every process of the appliance to end", STOP_BOUND)
        print("  the stop took %.1f s" % (time.monotonic() - signalled), file=sys.stderr)
        # The scanner stopped on its own, not at its stop's deadline.
        self.assertFalse([line for line in running_daemon.launch_lines()
                          if line.startswith(DEADLINE_LINE)])

    def held_scans_then(self, count, signo):
        """A row: count scans of uid 65534 held when signo comes."""
        def run():
            daemon = self.started()
            daemon.wait_started()
            self.sparse_scans(daemon, count)
            if signo == signal.SIGHUP:
                old = daemon.scanner_pid()
                signalled = time.monotonic()
                os.kill(daemon.process.pid, signal.SIGHUP)
                wait_for(lambda: daemon.scanner_pid() not in (None, old) and
                         daemon.started_here(daemon.scanner_pid()) and daemon.answers_ping(),
                         "the new scanner's answer to root's ping", STOP_BOUND)
                print("  the new scanner answered after %.1f s" % (time.monotonic() - signalled),
                      file=sys.stderr)
                self.assertFalse(running_daemon.alive(old))
            self.assert_every_process_ends(daemon)
        return run

    def start_time_update(self):
        """A row: SIGTERM while the start-time update reads a version file
        that never ends."""
        if running_daemon.build_setting(BUILD_DIR, "TROV_TEST_PRODUCTS") != "ON":
            self.skipTest("the test product that updates at every start is not built")
        server = DrippingServer()
        self.addCleanup(server.close)
        daemon = self.started(product="TROVU",
                              settings={"daemon.settings.update.server.url": server.url})
        wait_for(lambda: server.asked > 0, "the start-time update's request", WAIT)
        # Some of the version file has come.
        time.sleep(2 * DRIP_SECONDS)
        self.assertIsNone(daemon.process.poll())
        self.assert_every_process_ends(daemon)
        self.assertIn(CANCELLED_LINE, running_daemon.launch_lines())

    def test_a_stop_takes_a_bounded_time_whatever_peers_do(self):
        rows = [
            ("SIGTERM while uid 65534's third scan waits behind its share",
             self.held_scans_then(USER_WORKERS + 1, signal.SIGTERM)),
            ("SIGHUP while uid 65534's third scan waits behind its share",
             self.held_scans_then(USER_WORKERS + 1, signal.SIGHUP)),
            ("SIGTERM while uid 65534 holds two endless sparse scans on open connections",
             self.held_scans_then(2, signal.SIGTERM)),
            ("SIGTERM during a start-time update whose server drips above the low-speed limit",
             self.start_time_update),
        ]
        for what, run in rows:
            with self.subTest(what):
                began = time.monotonic()
                try:
                    run()
                finally:
                    running_daemon.kill_leftovers()
                print("%s: %.1f s" % (what, time.monotonic() - began), file=sys.stderr)

    def test_a_start_with_65000_privileged_names_of_no_account(self):
        names = ["trovgone%05d" % i for i in range(MISSING_NAMES)]
        daemon = running_daemon.RunningDaemon(BUILD_DIR, user=CONFIGURED,
                                              settings={PRIVILEGED_USERS: names})
        daemon.install()
        began = time.monotonic()
        daemon.start()
        wait_for(daemon.answers_ping, "the scanner's answer", START_BOUND)
        daemon.wait_started()
        print("a start with %d privileged names of no account: up after %.1f s" % (
            MISSING_NAMES, time.monotonic() - began), file=sys.stderr)
        scanner = daemon.scanner_pid()
        self.assertEqual(daemon.stop(), 0)
        events = [line for line in running_daemon.syslog_settled(daemon.syslog_mark).splitlines()
                  if UNKNOWN_USER_EVENT in line]
        # One event a process, the scanner's among them, naming the first
        # names and counting the rest.
        by_process = collections.Counter(re.search(r"\[(\d+)\]:", line).group(1)
                                         for line in events)
        self.assertEqual(by_process[str(scanner)], 1, "\n".join(events)[:2000])
        self.assertEqual(set(by_process.values()), {1}, "\n".join(events)[:2000])
        for line in events:
            self.assertIn(names[0], line)
            self.assertIn(" %d" % MISSING_NAMES, line)
            self.assertLess(len(line), 1024)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
