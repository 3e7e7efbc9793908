#!/usr/bin/python3
"""What a hostile update server can cost the running daemon, as one table of
update runs against a server of the test's own on loopback in the root
sandbox, whose large bodies are streamed, never held:

  - a compatibility list of 96 MiB is taken no further than the 4 KiB the
    loader reads, no such file over that is ever in the module folder, the
    current list stays and the run fails;
  - a package whose catalogue entry lists no size, and one listing
    2147483647 bytes, each answered with 576 MiB, are taken no further than
    the 512 MiB the package check reads, no file past that is ever in the
    module folder, the modules stay and the run fails;
  - a package dripped one byte every 2 s fails the run within about a
    minute and a half of its start, and a cancel ends such a run at once;
  - the guard: the sound signed packages at their listed sizes install.

Every run empties the update files first, so each downloads what it needs. Usage: update_hostile_answers_daemon_test.py --build-dir DIR [TEST...]"""

import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import update_bounds_daemon_test as bounds  # noqa: E402
import update_runs_daemon_test as runs  # noqa: E402
import update_server  # noqa: E402
from update_runs_daemon_test import CLI, CTL, FAILED, FINISHED, STOPPED  # noqa: E402

BUILD_DIR = None
CANCEL = 6
COMPAT_BOUND = 4096
PACKAGE_BOUND = 512 << 20
SERVED_COMPAT = 96 << 20
SERVED_PACKAGE = 576 << 20
# The messages of results 4114 (damaged package) and 8453 (connection lost).
DAMAGED_MESSAGE = 0x0E000023
LOST_MESSAGE = 0x0E00003D
PACKAGE = "engine645.zup"
COMPAT_FILE = "compat.lst"
CURRENT_LIST = "# the list in place before the run\n"
DRIP_PAUSE = 2
# The liveness bounds, never measurements: a dripped run ends within
# about a minute and a half, a cancelled one at once.
DRIPPED_RUN_ENDS = 90
CANCEL_ENDS = 15
# Above any of them: a hung run fails the test instead of holding it.
SAFETY_NET = 180


class HostileServer(bounds.ChunkedServer):
    """The chunked server with catalogue entries changed per package file
    (entries: {file: {key: value, or None to leave the key out}}), sections
    added to update.ver (extra), and package files dripped one byte every
    DRIP_PAUSE seconds (dripped); drips counts the dripped answers begun."""

    def __init__(self, build_dir):
        super().__init__(build_dir)
        self.work = "/tmp/hostile-update-server"
        self.root = os.path.join(self.work, "www")
        self.entries = {}
        self.extra = []
        self.dripped = set()
        self.drips = 0

    def start(self):
        super().start()
        self.httpd.RequestHandlerClass = DripHandler

    def sections(self):
        out = []
        for name, entries in super().sections():
            changes = self.entries.get(dict(entries).get("file"), {})
            served = [(key, changes.get(key, value)) for key, value in entries]
            out.append((name, [(key, value) for key, value in served if value is not None]))
        return out + list(self.extra)

    def reset(self):
        self.entries, self.extra, self.dripped = {}, [], set()
        self.generated.clear()
        self.sent.clear()
        self.serve()


class DripHandler(bounds.Handler):
    def body(self, owner, name):
        if name not in owner.dripped:
            return super().body(owner, name)
        size = len(owner.package(name))

        def drip():
            owner.drips += 1
            for at in range(size):
                if at:
                    time.sleep(DRIP_PAUSE)
                yield b"\0"
        return size, drip()


class Largest:
    """The largest size a file below folder that pick(folder, name) chooses
    had while a run went on, sampled from a thread until stopped."""

    def __init__(self, folder, pick):
        self.folder, self.pick = folder, pick
        self.largest = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        for folder, _, names in os.walk(self.folder):
            for name in names:
                if self.pick(folder, name):
                    try:
                        size = os.lstat(os.path.join(folder, name)).st_size
                    except FileNotFoundError:
                        continue
                    self.largest = max(self.largest, size)

    def run(self):
        # Paced, so that the server in this process keeps its pace.
        while not self.done.wait(0.01):
            self.sample()

    def stop(self):
        self.done.set()
        self.thread.join()
        self.sample()
        return self.largest


def compat_files(folder, name):
    return folder == install_tree.MODULES and "mod_comp" in name


def any_file(folder, name):
    return True


def until(listener, want, what, seconds=SAFETY_NET):
    """Listener.until with a safety net of its own."""
    return listener.until(want, what, seconds)


class HostileAnswers(runs.UpdateDaemon):
    @classmethod
    def setUpClass(cls):
        if not update_server.available(BUILD_DIR):
            raise unittest.SkipTest("the build made no signed test update tree")
        cls.server = HostileServer(BUILD_DIR)
        cls.server.start()
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, settings=cls.server.settings())
        try:
            cls.daemon.start()
            cls.daemon.wait_started()
        except BaseException:
            cls.tearDownClass()
            raise

    @staticmethod
    def start_update(client):
        """An update run that empties the update files first, so that it
        downloads what it needs."""
        client.send(5, handle=5, component=CLI, words={6: 0, 8: 1, 9: 0})

    def run_update(self, ctl, root):
        """Runs an update: the end ctl got (the GUI's progress, a message a
        piece, would hold a 512 MiB row up) and how long it took."""
        ends = len(ctl.ends())
        start = time.monotonic()
        self.start_update(root)
        until(ctl, lambda c: len(c.ends()) > ends, "the update's end")
        return ctl.progress()[-1], time.monotonic() - start

    def failed_run(self, ctl, root, pick):
        """A run that must fail: its end, the largest file pick chose in
        the module folder while it went on, and how long it took."""
        before = runs.module_files()
        sizes = Largest(install_tree.MODULES, pick)
        try:
            end, took = self.run_update(ctl, root)
        finally:
            largest = sizes.stop()
        self.assertEqual(runs.module_files(), before)
        return end, largest, took

    def test_hostile_answers_cost_bounded_disk_and_time(self):
        ctl, root = self.listener(CTL), self.client()
        current_list = os.path.join(install_tree.MODULES, "mod_comp.dat")
        with open(current_list, "w") as f:
            f.write(CURRENT_LIST)
        self.addCleanup(self.server.reset)

        def compat_list():
            self.server.generated[COMPAT_FILE] = (SERVED_COMPAT, b"# allows nothing\n" * 4096)
            self.server.extra = [("COMPATLIST", [("file", COMPAT_FILE)])]
            self.server.serve()
            end, largest, _ = self.failed_run(ctl, root, compat_files)
            self.assertEqual((end.word(6), end.word(13)), (FAILED, DAMAGED_MESSAGE), ctl.phases())
            self.assertLessEqual(largest, COMPAT_BOUND)
            self.assertEqual(runs.read_text(current_list), CURRENT_LIST)
            self.assertGreaterEqual(self.server.sent.get(COMPAT_FILE, 0), COMPAT_BOUND)
            self.assertLess(self.server.sent.get(COMPAT_FILE, 0), SERVED_COMPAT)

        def package(listed):
            def row():
                self.server.entries = {PACKAGE: {"size": listed}}
                self.server.generated[PACKAGE] = (SERVED_PACKAGE, b"z" * bounds.PIECE)
                self.server.serve()
                end, largest, _ = self.failed_run(ctl, root, any_file)
                taken = self.server.sent.get(PACKAGE, 0)
                print("%s: %.1f MiB served of %d MiB, largest file in the module folder "
                      "%.1f MiB" % (PACKAGE, taken / 2**20, SERVED_PACKAGE >> 20,
                                    largest / 2**20), file=sys.stderr)
                self.assertEqual((end.word(6), end.word(13)), (FAILED, DAMAGED_MESSAGE),
                                 ctl.phases())
                self.assertLessEqual(largest, PACKAGE_BOUND)
                self.assertGreaterEqual(taken, PACKAGE_BOUND, "the bound, not the server, ended it")
                self.assertLessEqual(taken, PACKAGE_BOUND + bounds.SOCKET_SLACK)
            return row

        def dripped():
            self.server.dripped = {PACKAGE}
            self.server.serve()
            end, _, took = self.failed_run(ctl, root, any_file)
            print("dripped %s: the run ended after %.0f s" % (PACKAGE, took), file=sys.stderr)
            self.assertEqual((end.word(6), end.word(13)), (FAILED, LOST_MESSAGE), ctl.phases())
            self.assertLessEqual(took, DRIPPED_RUN_ENDS)

        def dripped_and_cancelled():
            self.server.dripped = {PACKAGE}
            self.server.serve()
            ends = len(ctl.ends())
            drips = self.server.drips
            self.start_update(root)
            sandboxed.wait_for(lambda: self.server.drips > drips, "the dripped answer")
            start = time.monotonic()
            root.send(CANCEL, handle=CANCEL, component=CLI)
            until(ctl, lambda c: len(c.ends()) > ends, "the cancel")
            self.assertLessEqual(time.monotonic() - start, CANCEL_ENDS)
            self.assertEqual(ctl.ends()[ends:], [STOPPED], ctl.phases())

        def guard():
            end, _ = self.run_update(ctl, root)
            self.assertEqual(end.word(6), FINISHED, ctl.phases())
            self.assertGreater(self.server.sent.get(PACKAGE, 0), 0)
            self.assertEqual(runs.module_files()["zm001_64.dat"],
                             update_server.payload(self.server.package("engine649.zup")))

        rows = [
            ("a compatibility list of 96 MiB", compat_list),
            ("a package listing no size, answered with 576 MiB", package(None)),
            ("a package listing 2147483647 bytes, answered with 576 MiB", package("2147483647")),
            ("a package dripped a byte every 2 s", dripped),
            ("the same, cancelled", dripped_and_cancelled),
            ("the guard: sound packages at their listed sizes", guard),
        ]
        for what, row in rows:
            with self.subTest(what):
                self.server.reset()
                row()


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    runs.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
