#!/usr/bin/python3
"""The report commands of the build tree's trov_daemon over an installed
tree in the root sandbox's daemon mode: a report rendered from day files
with its threat rows, also of an installation moved under a root prefix,
the failures of missing options, empty periods and unfinished tables with
the events they write, and the clearing of expired day files.

Usage: report_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
ROOT = "/var/opt/zorv/report-test"
DOMAIN = "example.com"
DAY = 86400
NOT_FOUND = 70
# An installation moved under a root prefix (the sandbox's /tmp is its own).
PREFIX = "/tmp/report-prefix"
MOVED_ROOT = "/var/opt/zorv/report-moved"
TEMPLATE = ("%domain% for %mail%: %num_total% mails, %num_threats% threats "
            "(%num_threats_percent%%%)\\n"
            "%threats_table_line_start%%threats_column_no% "
            "%threats_column_virus_name% %threats_column_from% "
            "%threats_column_to%;%threats_table_line_end%\n")


def day_key(t):
    return t - t % DAY


class ReportCommands(unittest.TestCase):
    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, settings={
            "daemon.settings.report.enabled": True,
            "daemon.settings.report.path": ROOT,
            "daemon.settings.report.lifetime": 7,
            "daemon.settings.report.domains": [DOMAIN]})
        self.daemon.install()
        self.domain_dir = os.path.join(ROOT, "reports", DOMAIN)
        os.makedirs(self.domain_dir, exist_ok=True)
        self.template = os.path.join(ROOT, "template.txt")

    def run_daemon(self, *args):
        return subprocess.run([self.daemon.tree.daemon] + list(args), capture_output=True,
                              timeout=WAIT, env=self.daemon.environment(False))

    def errors_of(self, *args):
        """The run's result and the error events it wrote to the system log."""
        mark = len(running_daemon.syslog())
        done = self.run_daemon(*args)
        lines = running_daemon.syslog_settled(mark).splitlines()
        return done, [line.split(" error[", 1)[1].split("]: ", 1)[1] for line in lines
                      if " error[" in line]

    def write_day(self, key, counters, lines=(), domain_dir=None):
        domain_dir = domain_dir or self.domain_dir
        with open(os.path.join(domain_dir, "%d.stats" % key), "wb") as f:
            f.write(struct.pack("<5Q", *counters))
        if lines:
            with open(os.path.join(domain_dir, "%d.threats.dat" % key), "w") as f:
                for line in lines:
                    f.write("\t".join(str(v) for v in line) + "\n")

    def write_template(self, text):
        with open(self.template, "w") as f:
            f.write(text)

    def report(self, period="2d", *extra):
        return self.run_daemon("--report=" + self.template, "--report-domain=" + DOMAIN,
                               "--report-time-period=" + period, *extra)

    def test_report_prints_summary_and_threat_rows(self):
        today = day_key(int(time.time()))
        yesterday, before = today - DAY, today - 2 * DAY
        self.write_day(before, (3, 1, 0, 0, 4), [(before + 60, "a@x.org", "b@example.com",
                                                   "Eicar", 300, 100, 2)])
        self.write_day(yesterday, (1, 1, 1, 1, 2), [(yesterday + 5, "c@example.com", "d@y.org",
                                                      "Worm", 201, 100, 0)])
        # Today lies outside "2d": its day key is the end.
        self.write_day(today, (9, 9, 9, 9, 9))
        self.write_template(TEMPLATE)
        done = self.report("2d", "--report-mail=admin@example.com")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(),
                         "example.com for admin@example.com: 6 mails, 2 threats (33.3%)\n"
                         "1 Eicar a@x.org b@example.com;2 Worm c@example.com d@y.org;\n")

    def test_a_root_prefix_reads_the_moved_installation(self):
        # The moved installation's settings name another report directory;
        # only there are day files.
        for top in install_tree.PRIVATE_ROOTS + (install_tree.LOGS,):
            shutil.copytree(top, PREFIX + top, symlinks=True)
        self.addCleanup(shutil.rmtree, PREFIX)
        dump = os.path.join(PREFIX, "settings.json")
        with open(dump, "w") as f:
            json.dump({"daemon.settings.report.path": MOVED_ROOT}, f)
        done = self.run_daemon("--prefix=" + PREFIX, "--import-dumpcfg", dump)
        self.assertEqual(done.returncode, 0, done.stderr)
        moved_domain = os.path.join(MOVED_ROOT, "reports", DOMAIN)
        os.makedirs(moved_domain)
        yesterday = day_key(int(time.time())) - DAY
        self.write_day(yesterday, (1, 1, 0, 0, 2), [(yesterday + 9, "a@x.org", "b@example.com",
                                                      "Eicar", 300, 100, 2)], moved_domain)
        self.write_template(TEMPLATE)

        done = self.report("2d", "--prefix=" + PREFIX)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(), "example.com for unknown: 2 mails, 1 threats "
                                               "(50.0%)\n1 Eicar a@x.org b@example.com;\n")
        self.assertEqual(self.report("2d").returncode, NOT_FOUND, "the tree's own settings")

    def test_failures_exit_with_their_codes(self):
        today = day_key(int(time.time()))
        self.write_day(today - DAY, (1, 0, 0, 0, 1))
        self.write_template("%threats_table_line_start% no end")
        # Without --report no report is made: each of the other two options
        # is tested and reported by itself.
        cases = [
            ("missing domain", ["--report=" + self.template, "--report-time-period=2d"], 1,
             ["0x1510007F report-domain"]),
            ("missing period", ["--report=" + self.template, "--report-domain=" + DOMAIN], 1,
             ["0x1510007F report-time-period"]),
            ("missing domain and period", ["--report=" + self.template], 1,
             ["0x1510007F report-domain", "0x1510007F report-time-period"]),
            ("bad period", ["--report=" + self.template, "--report-domain=" + DOMAIN,
                            "--report-time-period=0d"], 1, ["0x1510007F report-time-period"]),
            ("missing template", ["--report=/nonexistent", "--report-domain=" + DOMAIN,
                                  "--report-time-period=2d"], 1,
             ["0x15100059 0x1410000B /nonexistent"]),
            ("no data", ["--report=" + self.template, "--report-domain=" + DOMAIN,
                         "--report-time-period=2020/1/1-2020/1/31"], NOT_FOUND, ["0x15100151"]),
            ("start marker without end", ["--report=" + self.template,
                                          "--report-domain=" + DOMAIN,
                                          "--report-time-period=2d"], NOT_FOUND,
             ["0x15100152 %threats_table_line_end%"]),
        ]
        for what, args, status, events in cases:
            with self.subTest(what):
                done, errors = self.errors_of(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(errors, events)

    def test_clear_deletes_expired_day_files(self):
        today = day_key(int(time.time()))
        expired, edge = today - 8 * DAY, today - 7 * DAY
        self.write_day(expired, (1, 1, 0, 0, 1), [(expired, "a", "b", "c", 300, 100, 0)])
        self.write_day(edge, (1, 0, 0, 0, 1))
        with open(os.path.join(self.domain_dir, "notes.txt"), "w") as f:
            f.write("kept\n")
        done = self.run_daemon("--report-clear")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(self.domain_dir)), ["%d.stats" % edge, "notes.txt"])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
