#!/usr/bin/python3
"""The report commands of the build tree's trov_daemon over an installed
tree in the root sandbox's daemon mode: a report rendered from day files
with its threat rows, the failures of missing options, empty periods and
unfinished tables, and the clearing of expired day files.

Usage: report_daemon_test.py --build-dir DIR [TEST...]"""

import os
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
ROOT = "/var/opt/zorv/report-test"
DOMAIN = "example.com"
DAY = 86400
NOT_FOUND = 70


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

    def write_day(self, key, counters, lines=()):
        with open(os.path.join(self.domain_dir, "%d.stats" % key), "wb") as f:
            f.write(struct.pack("<5Q", *counters))
        if lines:
            with open(os.path.join(self.domain_dir, "%d.threats.dat" % key), "w") as f:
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
        self.write_template("%domain% for %mail%: %num_total% mails, %num_threats% threats "
                            "(%num_threats_percent%%%)\\n"
                            "%threats_table_line_start%%threats_column_no% "
                            "%threats_column_virus_name% %threats_column_from% "
                            "%threats_column_to%;%threats_table_line_end%\n")
        done = self.report("2d", "--report-mail=admin@example.com")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(),
                         "example.com for admin@example.com: 6 mails, 2 threats (33.3%)\n"
                         "1 Eicar a@x.org b@example.com;2 Worm c@example.com d@y.org;\n")

    def test_failures_exit_with_their_codes(self):
        today = day_key(int(time.time()))
        self.write_day(today - DAY, (1, 0, 0, 0, 1))
        self.write_template("%threats_table_line_start% no end")
        cases = [
            ("missing domain", ["--report=" + self.template, "--report-time-period=2d"], 1),
            ("missing period", ["--report=" + self.template, "--report-domain=" + DOMAIN], 1),
            ("bad period", ["--report=" + self.template, "--report-domain=" + DOMAIN,
                            "--report-time-period=0d"], 1),
            ("missing template", ["--report=/nonexistent", "--report-domain=" + DOMAIN,
                                  "--report-time-period=2d"], 1),
            ("no data", ["--report=" + self.template, "--report-domain=" + DOMAIN,
                         "--report-time-period=2020/1/1-2020/1/31"], NOT_FOUND),
            ("start marker without end", ["--report=" + self.template,
                                          "--report-domain=" + DOMAIN,
                                          "--report-time-period=2d"], NOT_FOUND),
        ]
        for what, args, status in cases:
            with self.subTest(what):
                done = self.run_daemon(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout, b"")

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
