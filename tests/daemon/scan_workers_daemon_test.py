#!/usr/bin/python3
"""The scan workers of the real trov_daemon (manager, scanner and
trov_scache of the build tree) in the root sandbox's daemon mode: the
worker trace a SIGINT to the scanner asks for (idle workers of every list,
one busy on a scan that reads a pipe kept open, never through a link), and
the start when the on-access settings name the kind that needs the kernel
file-access device.

Usage: scan_workers_daemon_test.py --build-dir DIR [TEST...]"""

import os
import re
import signal
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
TRACE = "/tmp/zscan_files"
LINE = re.compile(r"^\d{1,2}\.\d{1,2}\. \d{1,2}:\d\d:\d\d - th\[(\d+)\]: que:(\d+) "
                  r"pid:(-?\d+) file:'(.*)'$")
SHARED = str(2 ** 32 - 1)
ONDEMAND = 0x2000100
LARGE = "/run/scan-workers-large"


def effective_uid(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[2])
    return None


def trace_lines():
    if not os.path.exists(TRACE):
        return []
    with open(TRACE) as f:
        return f.read().splitlines()


class ScanWorkersInTheDaemon(unittest.TestCase):
    def start(self, settings):
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, settings=settings)
        self.addCleanup(running_daemon.kill_leftovers)
        for path in (TRACE, TRACE + ".elsewhere"):
            if os.path.lexists(path):
                os.unlink(path)
        self.daemon.start()
        self.daemon.wait_started()

    def scan_in_background(self, path):
        client = os.path.join(BUILD_DIR, "tests", "daemon", "scan_client")
        return subprocess.Popen([client, install_tree.DAEMON, hex(ONDEMAND), "@Smart scan", "0",
                                 path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def dump(self, lines_before):
        os.kill(self.daemon.scanner_pid(), signal.SIGINT)
        return wait_for(lambda: len(trace_lines()) > lines_before and trace_lines(),
                        "the worker trace")

    def test_trace_lists_every_worker_in_number_order(self):
        pools = {"num_thrd_shared": 2, "num_thrd_fast": 1, "num_thrd_normal": 3}
        self.start({"daemon.settings.general." + key: n for key, n in pools.items()})
        # Shared workers are made first, then those of list 1, then list 0.
        expected = [(str(n), que, "0", "NULL")
                    for n, que in enumerate([SHARED, SHARED, "1", "0", "0", "0"])]
        for dumps in (1, 2):
            lines = self.dump(6 * (dumps - 1))
            self.assertEqual(len(lines), 6 * dumps, lines)
            for line in lines[-6:]:
                self.assertRegex(line, LINE)
            self.assertEqual([LINE.match(line).groups() for line in lines[-6:]], expected)
        st = os.lstat(TRACE)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(st.st_uid, effective_uid(self.daemon.scanner_pid()))
        self.assertEqual(self.daemon.stop(), 0)

    def test_trace_shows_the_object_a_worker_scans(self):
        pools = {"num_thrd_shared": 1, "num_thrd_fast": 1, "num_thrd_normal": 1}
        self.start({"daemon.settings.general." + key: n for key, n in pools.items()})
        # A sparse file far larger than a scan can read while the test looks
        # keeps one worker busy; cutting it short ends the scan.
        with open(LARGE, "wb") as f:
            f.truncate(1 << 40)
        self.addCleanup(os.unlink, LARGE)
        client = self.scan_in_background(LARGE)
        self.addCleanup(client.communicate)
        self.addCleanup(client.kill)

        def busy_dump():
            lines = self.dump(len(trace_lines()))[-3:]
            fields = [LINE.match(line).groups() for line in lines]
            return fields if any(f[3] == LARGE for f in fields) else None
        fields = wait_for(busy_dump, "a busy worker in the trace")
        self.assertEqual([f[0] for f in fields], ["0", "1", "2"])
        self.assertEqual([f[1] for f in fields], [SHARED, "1", "0"])
        busy = [n for n, f in enumerate(fields) if f[3] == LARGE]
        self.assertEqual(len(busy), 1, fields)
        self.assertEqual([f[2:] for n, f in enumerate(fields) if n != busy[0]],
                         [("0", "NULL")] * 2)
        # Once the scan ends the worker is idle again, with pid -1.
        os.truncate(LARGE, 0)
        self.assertEqual(client.wait(WAIT), 0)
        lines = self.dump(len(trace_lines()))[-3:]
        self.assertEqual(LINE.match(lines[busy[0]]).groups()[2:], ("-1", "NULL"))
        self.assertEqual(self.daemon.stop(), 0)

    def test_trace_is_never_written_through_a_link(self):
        self.start({})
        target = TRACE + ".elsewhere"
        with open(target, "w") as f:
            f.write("kept\n")
        os.symlink(target, TRACE)
        os.kill(self.daemon.scanner_pid(), signal.SIGINT)
        wait_for(lambda: "Worker trace not written" in self.daemon.syslog(), "the skip event")
        with open(target) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertEqual(self.daemon.stop(), 0)

    def test_device_kind_on_a_product_without_on_access_starts(self):
        # This product offers no on-access scanning: the agent kind stays
        # none, nothing registers with a device and the daemon serves.
        self.start({"plugins.fac.settings.enabled": 1, "plugins.fac.settings.type": 4})
        self.assertTrue(self.daemon.answers_ping())
        self.assertEqual(self.daemon.stop(), 0)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
