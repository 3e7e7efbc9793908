#!/usr/bin/python3
"""Runs fac_open_bench beside the real trov_daemon of the build tree (built
with the test products) and its on-access agent trov_fac, in the root
sandbox's daemon mode: opens per second of a cached clean file in the
watched directory against the same opens unwatched, and their ratio.

Usage: fac_open_bench.py --build-dir DIR"""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "daemon"))
import fac_daemon_test  # noqa: E402
import install_tree  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
CONTENT = b"a clean file\n" * 100


class OpenRate(unittest.TestCase):
    def test_watched_against_unwatched(self):
        reason = fac_daemon_test.fanotify_unusable()
        if reason:
            self.skipTest(reason)
        fac_daemon_test.set_build_dir(BUILD_DIR)
        watched = tempfile.mkdtemp(prefix="fac-bench-watched-", dir="/run")
        unwatched = tempfile.mkdtemp(prefix="fac-bench-unwatched-", dir="/run")
        files = {}
        for name, directory in (("FAC_BENCH_WATCHED", watched),
                                ("FAC_BENCH_UNWATCHED", unwatched)):
            files[name] = os.path.join(directory, "clean.txt")
            fac_daemon_test.write(files[name], CONTENT)
        # Files changed in the current second are not cached.
        time.sleep(1.1)
        daemon, _ = fac_daemon_test.start_with_agent(self, watched)
        open(files["FAC_BENCH_WATCHED"], "rb").close()
        bench = install_tree.find_program(BUILD_DIR, "fac_open_bench")
        done = subprocess.run([bench, "--benchmark_min_time=0.5"], env=dict(os.environ, **files),
                              capture_output=True, text=True, timeout=600)
        daemon.stop()
        print(done.stdout + done.stderr)
        self.assertEqual(done.returncode, 0)
        times = {name: float(ns) for name, ns in
                 re.findall(r"BM_Open(\w+)/real_time\s+([\d.]+) ns", done.stdout)}
        self.assertEqual(sorted(times), ["Unwatched", "Watched"], done.stdout)
        print("time per open, watched / unwatched: %.1f" % (times["Watched"] / times["Unwatched"]))


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
