#!/usr/bin/python3
"""What an update server can make the running daemon take, against a local
server of our own in the root sandbox that answers chunked (or with the
length, when told): an update.ver of 96 MiB is taken only up to the 64 MiB
a version file may hold, no ".ver" file past that is ever on disk, the run
fails with "no update server" and its event, and the appliance keeps
running; a package longer than its catalogue entry is taken no further than
the listed size, the run fails and the modules stay as they were, and the
same package at its listed size arrives with the next run.

Usage: update_bounds_daemon_test.py --build-dir DIR [TEST...]"""

import http.server
import os
import shutil
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import update_runs_daemon_test as runs  # noqa: E402
import update_server  # noqa: E402
from update_runs_daemon_test import FAILED, FINISHED, GUI, Listener  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
VER_BOUND = 64 << 20
SERVED_VER = 96 << 20
# What the loopback's socket buffers may hold beyond what the client read.
SOCKET_SLACK = 16 << 20
# The messages of results 4098 (no update server) and 4114 (damaged package).
NO_SERVER_MESSAGE = 0x0E000020
DAMAGED_MESSAGE = 0x0E000023
UPDATE_FAILED_EVENT = "0x1510000E"
PACKAGE = "engine645.zup"
# Disk the daemon writes to, below the sandbox's own file systems.
TREES = ("/opt/zorv", "/var/opt/zorv", "/etc/opt/zorv", "/tmp")
PIECE = 64 << 10
# The sanitizer's store of freed blocks is held to 1 MiB, so that the peak
# memory reported is the scanner's own.
SANITIZER = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"}


class ChunkedServer(update_server.UpdateServer):
    """The update server's files and update.ver from a server in this
    process on loopback: bodies come chunked (or with their length when
    chunked is off); a file of generated holds (size, piece) and is served
    as that many bytes of the piece repeated. sent counts the body bytes
    handed to the socket per file."""

    def __init__(self, build_dir):
        super().__init__(build_dir, work="/tmp/chunked-update-server")
        self.generated = {}
        self.chunked = True
        self.sent = {}
        self.httpd = None

    def start(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.root)
        for name in os.listdir(self.tree):
            if name.endswith(".zup"):
                shutil.copy(os.path.join(self.tree, name), self.root)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.owner = self
        self.port = self.httpd.server_address[1]
        self.serve()
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None

    def listed_size(self, name):
        for _, entries in self.sections():
            values = dict(entries)
            if values.get("file") == name:
                return int(values["size"])
        raise KeyError(name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)

    def body(self, owner, name):
        """(size, pieces) of name, or None."""
        if name in owner.generated:
            size, piece = owner.generated[name]
            return size, (piece[:min(len(piece), size - at)] for at in range(0, size, len(piece)))
        path = os.path.join(owner.root, name)
        if not os.path.isfile(path):
            return None
        data = update_server.read_bytes(path)
        return len(data), (data[at:at + PIECE] for at in range(0, len(data), PIECE))

    def answer(self, with_body):
        owner = self.server.owner
        name = self.path.lstrip("/")
        found = self.body(owner, name)
        if found is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size, pieces = found
        chunked = owner.chunked and with_body
        self.send_response(200)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if not with_body:
            return
        sent = 0
        try:
            for piece in pieces:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                sent += len(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True
        finally:
            owner.sent[name] = owner.sent.get(name, 0) + sent


def largest_file(suffix, trees):
    """The size of the largest file below trees whose name ends in suffix."""
    largest = 0
    for tree in trees:
        for folder, _, names in os.walk(tree):
            for name in names:
                if name.endswith(suffix):
                    try:
                        largest = max(largest, os.lstat(os.path.join(folder, name)).st_size)
                    except FileNotFoundError:
                        pass
    return largest


class Sizes:
    """The largest size a file whose name ends in suffix had in the update
    folders while a run went on, sampled from a thread until stopped."""

    def __init__(self, suffix):
        self.suffix = suffix
        self.largest = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        self.largest = max(self.largest, largest_file(self.suffix, (runs.UPDATE_FILES,)))

    def run(self):
        while not self.done.is_set():
            self.sample()

    def stop(self):
        self.done.set()
        self.thread.join()
        self.sample()
        return self.largest


def peak_resident_bytes(pid, reset=False):
    if reset:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    return running_daemon.memory_bytes(pid, "VmHWM")


class BoundedUpdates(runs.UpdateDaemon):
    """One daemon updating from the chunked server."""

    @classmethod
    def setUpClass(cls):
        if not update_server.available(BUILD_DIR):
            raise unittest.SkipTest("the build made no signed test update tree")
        cls.server = ChunkedServer(BUILD_DIR)
        cls.server.start()
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, settings=cls.server.settings())
        try:
            cls.daemon.start(**SANITIZER)
            cls.daemon.wait_started()
        except BaseException:
            cls.tearDownClass()
            raise

    def run_update(self, gui, root, what):
        gui.seen = []
        self.update(root)
        gui.until(Listener.idle, what)
        return gui.progress()[-1]

    def test_a_version_file_past_its_bound_fails_the_run_and_is_not_kept(self):
        gui, root = self.listener(GUI), self.client()
        before = runs.module_files()
        pid = self.daemon.scanner_pid()
        peak_before = peak_resident_bytes(pid, reset=True)
        mark = len(running_daemon.syslog())
        self.server.generated["update.ver"] = (SERVED_VER, b"a\n" * (PIECE // 2))
        self.addCleanup(self.server.generated.pop, "update.ver")
        self.server.sent.pop("update.ver", None)
        sizes = Sizes(".ver")
        try:
            end = self.run_update(gui, root, "the failed update")
        finally:
            largest = sizes.stop()
        peak = peak_resident_bytes(pid)
        taken = self.server.sent.get("update.ver", 0)
        print("update.ver: %.1f MiB served of %d MiB, largest .ver on disk %.1f MiB; scanner "
              "peak resident memory %.1f MiB before the run, %.1f MiB in it"
              % (taken / 2**20, SERVED_VER >> 20, largest / 2**20, peak_before / 2**20,
                 peak / 2**20), file=sys.stderr)
        self.assertEqual((end.word(6), end.word(13)), (FAILED, NO_SERVER_MESSAGE), gui.phases())
        self.assertLessEqual(largest, VER_BOUND)
        self.assertLessEqual(largest_file(".ver", TREES), VER_BOUND)
        self.assertLessEqual(taken, VER_BOUND + SOCKET_SLACK)
        self.assertGreaterEqual(taken, VER_BOUND, "the bound, not the server, ended it")
        self.assertIn(UPDATE_FAILED_EVENT, running_daemon.syslog()[mark:])
        self.assertEqual(runs.module_files(), before)
        # The appliance goes on: the same scanner answers.
        self.assertEqual(self.daemon.scanner_pid(), pid)
        self.assertTrue(self.daemon.answers_ping())

    def test_a_package_longer_than_listed_stops_there_and_fails_the_run(self):
        gui, root = self.listener(GUI), self.client()
        before = runs.module_files()
        listed = self.server.listed_size(PACKAGE)
        largest_listed = max(int(dict(entries).get("size", 0))
                             for _, entries in self.server.sections())
        longer = self.server.package(PACKAGE) + b"\0" * (8 << 20)
        for chunked in (True, False):
            with self.subTest(chunked=chunked):
                self.server.chunked = chunked
                self.server.publish(PACKAGE, longer)
                sizes = Sizes(".zup")
                try:
                    end = self.run_update(gui, root, "the failed update")
                finally:
                    largest = sizes.stop()
                self.assertEqual((end.word(6), end.word(13)), (FAILED, DAMAGED_MESSAGE),
                                 gui.phases())
                self.assertEqual(runs.module_files(), before)
                # No package file ever grew past the largest listed size.
                self.assertLessEqual(largest, largest_listed, (listed, largest_listed))
                self.assertFalse(runs.holds(runs.UPDATE_FILES, longer))

        # At its listed size, chunked, the package arrives.
        self.server.chunked = True
        self.server.restore()
        end = self.run_update(gui, root, "the update")
        self.assertEqual(end.word(6), FINISHED, gui.phases())
        self.assertEqual(runs.module_files()["zm001_64.dat"],
                         update_server.payload(self.server.package("engine649.zup")))


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    runs.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
