#!/usr/bin/python3
"""What an update server's answers cost the running daemon in memory, disk
and time, as one table of update runs against a server of the test's own on
loopback in the root sandbox, the module folder a tmpfs of 160 MiB:

  - an update.ver naming 1 000 module types this product does not know, ten
    levels each: the scanner's peak grows by 64 MiB at most (more under the
    sanitizer, which keeps allocations' red zones and its own tables), and
    with its address space held at what it uses the scanner keeps its pid;
  - four unsigned packages of 48 MiB at their listed sizes: each is checked
    as it arrives and dropped, at least 16 MiB stay free throughout, and
    none is left in updfiles/ after the run, which fails;
  - three downloads cut at a third of the free space, each with an ETag,
    into a 128 MiB folder: the download cache keeps each to resume, within
    half of what the folder would have free without it;
  - a package served above the low-speed limit but too slowly to end: the
    run fails at its whole-run deadline (set short here) as a timed-out
    download, with the failure's event;
  - the guard: the sound signed packages install.

And on the appliance product, an info.meta of 256 MiB in the product
repository, with its length and in chunks without one: the scanner grows by
64 MiB at most while it checks, and the fetch fails.

Usage: update_costs_daemon_test.py --build-dir DIR [TEST...]"""

import os
import resource
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import appliance_daemon_test as appliance  # noqa: E402
import full_disk_daemon_test as full_disk  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import update_bounds_daemon_test as bounds  # noqa: E402
import update_hostile_answers_daemon_test as hostile  # noqa: E402
import update_runs_daemon_test as runs  # noqa: E402
import update_server  # noqa: E402
from update_runs_daemon_test import CLI, CTL, FAILED, FINISHED  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
MIB = 1 << 20
MODULE_FOLDER = 160 * MIB
CACHE_FOLDER = 128 * MIB
GROWTH_MAX = 64 * MIB
# The sanitizer's red zones and shadow triple what a process keeps.
SANITIZER_WEIGHT = 3
RESERVE = 16 * MIB
PACKAGE = 48 * MIB
UPDATE_FILES = os.path.join(install_tree.MODULES, "data", "updfiles")
CACHE = os.path.join(install_tree.MODULES, "data", "cache")
# The run's deadline for the paced row, in seconds; the server's pace is
# eight times the low-speed limit's kilobyte a second.
DEADLINE_SETTING = "daemon.settings.update.max_run_time"
DEADLINE = 20
PACE = 8 << 10
# The message of result 8453 (a read that timed out).
TIMED_OUT_MESSAGE = 0x0E00003D
UPDATE_FAILED_EVENT = "0x1510000E"
# The message of result 4097 (a run is going on).
BUSY_MESSAGE = 0x0E00001F
INFO_META = 256 * MIB


def sanitized():
    return running_daemon.build_setting(BUILD_DIR, "TROV_SANITIZE") == "ON"


def growth_max():
    return GROWTH_MAX * (SANITIZER_WEIGHT if sanitized() else 1)


def free_bytes(path):
    s = os.statvfs(path)
    return s.f_bavail * s.f_frsize


def folder_bytes(path):
    total = 0
    for folder, _, names in os.walk(path):
        for name in names:
            try:
                total += os.lstat(os.path.join(folder, name)).st_size
            except FileNotFoundError:
                pass
    return total


def packages_in(path):
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(path)
                  for name in names if name.endswith(".zup"))


def module_section(name, type_name, filename, size, file, build=1000):
    return (name, [("name", name), ("category", "module"), ("type", type_name),
                   ("version", "5.0.0.%d" % build), ("build", str(build)), ("level", "0"),
                   ("base", "0"), ("platform", "x64"), ("filename", filename),
                   ("buildregname", type_name.upper() + "Build"),
                   ("group", update_server.DAEMON_GROUP), ("file", file), ("size", str(size))])


# Module types of the product that the test tree does not install.
KNOWN_TYPES = [("ARCHIVES640", "archives64", "zm002_64.dat"),
               ("ADVHEUR640", "advheur64", "zm004_64.dat"),
               ("ZPFW640", "zpfw64", "zm009_64.dat"),
               ("TREL640", "trel64", "zm016_64.dat")]


class LeastFree:
    """The least free space of a folder while a run went on, sampled from a
    thread until stopped."""

    def __init__(self, path):
        self.path = path
        self.least = free_bytes(path)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.005):
            self.least = min(self.least, free_bytes(self.path))

    def stop(self):
        self.done.set()
        self.thread.join()
        return min(self.least, free_bytes(self.path))


class CostServer(hostile.HostileServer):
    """The hostile server with an update.ver of the extra sections alone
    (only_extra), package files cut after a number of bytes with an ETag
    (cut: {file: bytes}), and package files paced at PACE a second
    (paced)."""

    def __init__(self, build_dir):
        super().__init__(build_dir)
        self.work = "/tmp/cost-update-server"
        self.root = os.path.join(self.work, "www")
        self.only_extra = False
        self.cut = {}
        self.paced = set()

    def start(self):
        super().start()
        self.httpd.RequestHandlerClass = CostHandler

    def sections(self):
        return list(self.extra) if self.only_extra else super().sections()

    def reset(self):
        self.only_extra, self.cut, self.paced = False, {}, set()
        super().reset()


class CostHandler(hostile.DripHandler):
    def body(self, owner, name):
        if name in owner.paced:
            size = owner.generated[name][0]

            def paced():
                for at in range(0, size, PACE):
                    if at:
                        time.sleep(1)
                    yield b"\0" * min(PACE, size - at)
            return size, paced()
        return super().body(owner, name)

    def answer(self, with_body):
        owner = self.server.owner
        name = self.path.lstrip("/")
        if name not in owner.cut:
            return super().answer(with_body)
        size = owner.generated[name][0]
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("ETag", '"%s-%d"' % (name, size))
        self.send_header("Last-Modified", "Mon, 01 Dec 2025 10:00:00 GMT")
        self.end_headers()
        if with_body:
            left = owner.cut[name]
            piece = b"\0" * bounds.PIECE
            try:
                while left > 0:
                    self.wfile.write(piece[:min(left, len(piece))])
                    owner.sent[name] = owner.sent.get(name, 0) + min(left, len(piece))
                    left -= len(piece)
            except OSError:
                pass
        self.close_connection = True


class UpdateCosts(runs.UpdateDaemon):
    @classmethod
    def setUpClass(cls):
        if not update_server.available(BUILD_DIR):
            raise unittest.SkipTest("the build made no signed test update tree")
        cls.server = CostServer(BUILD_DIR)
        cls.server.start()
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, settings=cls.server.settings())
        cls.mounted = False
        try:
            cls.daemon.install()
            full_disk.mount_copy(install_tree.MODULES)
            cls.mounted = True
            cls.resize(MODULE_FOLDER)
            cls.daemon.start(**bounds.SANITIZER)
            cls.daemon.wait_started()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if cls.mounted:
                full_disk.unmount(install_tree.MODULES)

    @staticmethod
    def resize(size):
        subprocess.run(["mount", "-o", "remount,size=%d" % size, install_tree.MODULES],
                       check=True)

    def run_update(self, ctl, root, clear_files=True):
        """An update run (emptying the update files first unless told):
        its end as ctl got it. A run refused because the engine is still busy
        (with the last run's end, or a settings change) is asked for again."""
        for _ in range(hostile.SAFETY_NET):
            ends = len(ctl.ends())
            root.send(5, handle=5, component=CLI,
                      words={6: 0, 8: 1 if clear_files else 0, 9: 0})
            hostile.until(ctl, lambda c: len(c.ends()) > ends, "the update's end")
            end = ctl.progress()[-1]
            if end.word(13) != BUSY_MESSAGE:
                return end
            time.sleep(1)
        raise AssertionError("the update engine stayed busy")

    def test_what_update_answers_cost(self):
        ctl, root = self.listener(CTL), self.client()
        self.addCleanup(self.server.reset)

        def unknown_types():
            self.server.only_extra = True
            self.server.extra = [
                ("X%04d%d" % (kind, level),
                 [("category", "module"), ("type", "x%04d" % kind),
                  ("group", update_server.DAEMON_GROUP), ("level", str(level)),
                  ("build", str(level + 1)), ("base", str(level)),
                  ("file", "x%04d%d.zup" % (kind, level)), ("size", "1")])
                for kind in range(1000) for level in range(10)]
            self.server.serve()
            pid = self.daemon.scanner_pid()
            before = bounds.peak_resident_bytes(pid, reset=True)
            end = self.run_update(ctl, root)
            peak = bounds.peak_resident_bytes(pid)
            print("1 000 types x 10 levels (%d bytes): scanner peak %.1f MiB before, %.1f MiB "
                  "in the run, run end %d" % (os.path.getsize(os.path.join(
                      self.server.root, "update.ver")), before / MIB, peak / MIB, end.word(6)),
                  file=sys.stderr)
            self.assertLessEqual(peak - before, growth_max())
            self.assertEqual(self.daemon.scanner_pid(), pid)
            if sanitized():
                # The sanitizer's allocator dies rather than fail an
                # allocation past the address-space limit.
                return
            vm = running_daemon.memory_bytes(pid, "VmSize")
            try:
                held = resource.prlimit(pid, resource.RLIMIT_AS)
                resource.prlimit(pid, resource.RLIMIT_AS, (vm, held[1]))
            except PermissionError:
                # The sandbox does not let the test change the scanner's
                # limits (its ids are not the test's).
                print("the scanner's address space cannot be held here", file=sys.stderr)
                return
            try:
                end = self.run_update(ctl, root)
            finally:
                resource.prlimit(pid, resource.RLIMIT_AS, held)
            print("held to %.1f MiB of address space: run end %d, message %#x"
                  % (vm / MIB, end.word(6), end.word(13)), file=sys.stderr)
            self.assertEqual(self.daemon.scanner_pid(), pid)
            self.assertTrue(self.daemon.answers_ping())

        def unsigned_packages():
            self.server.only_extra = True
            self.server.extra = []
            for section, type_name, filename in KNOWN_TYPES:
                file = section.lower() + ".zup"
                self.server.generated[file] = (PACKAGE, b"\0" * bounds.PIECE)
                self.server.extra.append(module_section(section, type_name, filename, PACKAGE,
                                                        file))
            self.server.chunked = False
            self.addCleanup(setattr, self.server, "chunked", True)
            self.server.serve()
            before = runs.module_files()
            least = LeastFree(install_tree.MODULES)
            try:
                end = self.run_update(ctl, root)
            finally:
                free = least.stop()
            served = sum(self.server.sent.get(s.lower() + ".zup", 0) for s, _, _ in KNOWN_TYPES)
            print("four unsigned 48 MiB packages: %.1f MiB served, least free %.1f MiB"
                  % (served / MIB, free / MIB), file=sys.stderr)
            self.assertEqual(end.word(6), FAILED, ctl.phases())
            self.assertEqual(served, 4 * PACKAGE, "each arrived whole and was refused")
            self.assertGreaterEqual(free, RESERVE)
            self.assertEqual(packages_in(UPDATE_FILES), [])
            self.assertEqual(runs.module_files(), before)

        def cut_downloads():
            self.resize(CACHE_FOLDER)
            # The rows after this one get the folder's whole room back,
            # whatever the cache kept.
            try:
                self.server.only_extra = True
                for section, type_name, filename in KNOWN_TYPES[:3]:
                    file = section.lower() + ".zup"
                    free = free_bytes(install_tree.MODULES)
                    listed = free - 2 * RESERVE
                    self.server.generated = {file: (listed, b"\0" * bounds.PIECE)}
                    self.server.cut = {file: free // 3}
                    self.server.extra = [module_section(section, type_name, filename, listed, file)]
                    self.server.serve()
                    end = self.run_update(ctl, root, clear_files=False)
                    cached, free = folder_bytes(CACHE), free_bytes(install_tree.MODULES)
                    print("%s listed %.1f MiB, cut at %.1f MiB: cache %.1f MiB, free %.1f MiB"
                          % (file, listed / MIB, self.server.cut[file] / MIB, cached / MIB,
                             free / MIB), file=sys.stderr)
                    self.assertEqual(end.word(6), FAILED, ctl.phases())
                    self.assertGreater(self.server.sent.get(file, 0), 0)
                    self.assertGreater(cached, 0, "the cut download is kept to resume")
                    # Half of what the folder would have free without the cache.
                    self.assertLessEqual(cached, (free + cached) // 2)
                    self.assertGreaterEqual(free, RESERVE)
                    self.assertEqual(packages_in(UPDATE_FILES), [])
            finally:
                self.resize(MODULE_FOLDER)

        def paced_past_the_deadline():
            self.write(root, {DEADLINE_SETTING: DEADLINE})
            self.addCleanup(self.write, root, {DEADLINE_SETTING: 0})
            section, type_name, filename = KNOWN_TYPES[0]
            file = section.lower() + ".zup"
            self.server.only_extra = True
            self.server.generated[file] = (PACKAGE, b"")
            self.server.paced = {file}
            self.server.extra = [module_section(section, type_name, filename, PACKAGE, file)]
            self.server.serve()
            mark = len(running_daemon.syslog())
            start = time.monotonic()
            end = self.run_update(ctl, root)
            took = time.monotonic() - start
            print("paced at %d KiB/s: the run ended after %.0f s" % (PACE >> 10, took),
                  file=sys.stderr)
            self.assertEqual((end.word(6), end.word(13)), (FAILED, TIMED_OUT_MESSAGE),
                             ctl.phases())
            self.assertGreaterEqual(took, DEADLINE)
            # The event goes through the scanner's event queue: it may reach
            # the log after the run's end.
            wait_for(lambda: UPDATE_FAILED_EVENT in running_daemon.syslog()[mark:],
                     "the update-failed event")
            self.assertEqual(packages_in(UPDATE_FILES), [])

        def guard():
            end = self.run_update(ctl, root)
            self.assertEqual(end.word(6), FINISHED, ctl.phases())
            self.assertEqual(runs.module_files()["zm001_64.dat"],
                             update_server.payload(self.server.package("engine649.zup")))

        rows = [
            ("1 000 unknown module types x 10 levels", unknown_types),
            ("four unsigned 48 MiB packages into 160 MiB", unsigned_packages),
            ("three cut downloads with an ETag into 128 MiB", cut_downloads),
            ("a package paced above the low-speed limit, past the deadline",
             paced_past_the_deadline),
            ("the guard: sound signed packages install", guard),
        ]
        for what, row in rows:
            with self.subTest(what):
                self.server.reset()
                row()


class RepositoryAnswers(appliance.ApplianceDaemon):
    """The appliance product's repository answering info.meta with 256 MiB,
    sized and chunked."""
    PRODUCT = appliance.ProductUpdates.PRODUCT
    SETTINGS = appliance.ProductUpdates.SETTINGS

    @classmethod
    def setUpClass(cls):
        if appliance.build_setting("TROV_TEST_PRODUCTS") != "ON":
            raise unittest.SkipTest("built without the test products")
        if not appliance.build_setting("TROV_REPOSITORY_KEY"):
            raise unittest.SkipTest("the build holds only the repository's public key")
        super().setUpClass()

    def test_a_large_info_meta_costs_the_scanner_its_bound(self):
        root = self.client()
        for chunked in (False, True):
            what = "chunked" if chunked else "sized"
            with self.subTest(what):
                repository = appliance.Repository(
                    os.path.join(self.scratch, "repository-" + what), chunked=chunked)
                try:
                    path = os.path.join(repository.root, "repo", "info.meta")
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.truncate(INFO_META)
                    pid = self.daemon.scanner_pid()
                    before = bounds.peak_resident_bytes(pid, reset=True)
                    logged = appliance.ProductUpdates.check(self, root)
                    peak = bounds.peak_resident_bytes(pid)
                finally:
                    repository.server.stop()
                print("info.meta of 256 MiB, %s: scanner peak %.1f MiB before, %.1f MiB in the"
                      " check" % (what, before / MIB, peak / MIB), file=sys.stderr)
                self.assertLessEqual(peak - before, growth_max())
                self.assertIn("0x%08X" % appliance.CURL_FAILED, logged)
                self.assertEqual(self.daemon.scanner_pid(), pid)
                self.assertTrue(self.daemon.answers_ping())


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    runs.set_build_dir(path)
    hostile.set_build_dir(path)
    appliance.set_build_dir(path)
    full_disk.BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=[appliance.YUM, appliance.CURL])
