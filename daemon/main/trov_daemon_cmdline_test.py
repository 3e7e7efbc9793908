#!/usr/bin/python3
"""Drives the real trov_daemon through a table of command lines in the root
sandbox's daemon mode, each row with its installation, expected status,
standard output and event ids (from standard error and the captured system
log): the parser's errors, the commands each option builds, the one-shot
modes and the start-up checks of an installation.

Usage: trov_daemon_cmdline_test.py --build-dir DIR"""

import ctypes
import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "daemon"))
import install_tree  # noqa: E402
import sandboxed  # noqa: E402

WAIT = 60  # a safety net against a hung run, never a measurement
BUILD_DIR = None
PIDFILE = "/run/trov_daemon.pid"
COPYRIGHT = "Copyright (C) the trov developers. All rights reserved.\n"


def syslog_size():
    path = os.environ.get("TROV_SANDBOX_SYSLOG", "")
    return os.path.getsize(path) if path and os.path.exists(path) else 0


def syslog_since(offset):
    path = os.environ.get("TROV_SANDBOX_SYSLOG", "")
    if not path or not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace")


def hold_discovery_block(test):
    """Makes this live root process the owner of the discovery block, so
    that a scanner ends right after its start (status 64)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
    key = libc.ftok(install_tree.DAEMON.encode(), 50)
    segment = libc.shmget(key, 512, 0o1000 | 0o644)  # IPC_CREAT
    test.assertGreaterEqual(segment, 0)
    test.addCleanup(libc.shmctl, segment, 0, None)  # IPC_RMID


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def launch_lines(path):
    return read_bytes(path).decode().splitlines()


def run(args, stdin=b"", program=install_tree.DAEMON):
    """(status, standard output, event ids in order) of one run."""
    start = syslog_size()
    done = subprocess.run([program] + args, input=stdin, capture_output=True, timeout=WAIT)
    logged = done.stderr.decode(errors="replace") + syslog_since(start)
    events = ["0x" + e[2:].upper() for e in re.findall(r"0x1[45]10[0-9A-Fa-f]{4}", logged)]
    return done.returncode, done.stdout.decode(errors="replace"), events, logged


class Row:
    def __init__(self, args, status, stdout=None, events=(), logged=(), stdin=b""):
        self.args, self.status, self.stdout = args, status, stdout
        self.events, self.logged, self.stdin = events, logged, stdin


class Installed(unittest.TestCase):
    """Rows run against an installation of the product."""

    def setUp(self):
        install_tree.clear()
        self.tree = install_tree.build_tree(BUILD_DIR)

    def check(self, rows):
        for row in rows:
            with self.subTest(args=row.args):
                status, out, events, logged = run(row.args, row.stdin)
                self.assertEqual(status, row.status, logged)
                if row.stdout is not None:
                    self.assertEqual(out, row.stdout)
                for event in row.events:
                    self.assertIn(event, events)
                for text in row.logged:
                    self.assertIn(text, logged)

    def test_parser_errors(self):
        self.check([
            Row(["--bogus"], 64, "", ["0x1510002A"]),
            Row(["stray"], 64, "", ["0x15100029"]),
            Row(["--status", "--", "--dumpcfg"], 64, "", ["0x15100029"]),
            Row(["--rtp"], 64, "", ["0x15100028"]),
            Row(["--status=now"], 64, "", ["0x15100027"]),
            Row(["--webctl-verbose=12a"], 64, "", ["0x15100029"]),
            Row(["--webctl-verbose=-1"], 64, "", ["0x15100029"]),
            Row(["--webctl-verbose=0x100000000"], 64, "", ["0x15100029"]),
            Row(["--mdm-listener", "nothing:known"], 64, ""),
            Row(["--update-rollback=-2"], 70, "", ["0x1510007F"], ["--update-rollback"]),
            Row(["--update-rollback", "1.5"], 70, "", ["0x1510007F"]),
            Row(["--update-rollback", "1000000"], 70, "", ["0x1510007F"]),
        ])

    def test_commands_hold_the_last_option(self):
        self.check([
            # Without a daemon the status finds no runtime settings to read.
            Row(["--rtp", "enable", "--status"], 70, "", ["0x1510017C"]),
            Row(["--status", "--rtp", "bogus"], 70, "", ["0x1510017C"]),
            Row(["--rtp", "Enable"], 2, ""),
            # The write finds no daemon: the product's error 5000, low 8 bits.
            Row(["--antivirus", "disable"], 136, ""),
            # No daemon runs: the request finds nobody to take it.
            Row(["--update-rollback=-1"], 1, "", ["0x15100031"]),
            Row(["--update-rollback", "0", "--wait-respond"], 1, "", ["0x15100031"]),
            # Without a daemon the engine in the command's own process answers.
            Row(["--webctl-verbose"], 0, ""),
            Row(["--devctl-verbose=0x10"], 0, ""),
            Row(["--urlctl-verbose=010"], 0, ""),
            Row(["--mdm-listener", "all:bogus::"], 71, "", ["0x1510007F"],
                ["mdm-listener", "Cannot connect"]),
            # The last command wins; its file cannot be made.
            Row(["--import-settings", "/tmp/x", "--export-settings", "/nonexistent/y"], 1, "",
                ["0x15100059"]),
            Row(["--json-rpc", "{}"], 1, ""),
            # The product offers no appliance system updates.
            Row(["--os-update"], 78, ""),
        ])

    def test_one_shot_modes(self):
        dirs = [install_tree.BIN, install_tree.LIB, install_tree.SBIN, install_tree.MODULES,
                install_tree.CACHE, install_tree.CONFIG, install_tree.LIB,
                install_tree.LOGS, install_tree.LOCALE, install_tree.SHARE, install_tree.GUI,
                "", "", "", ""]
        self.check([
            Row(["--copyright", "--bogus"], 0, COPYRIGHT),
            Row(["--dumpcfg"], 0, ""),
            Row(["--print-install-dirs"], 0, "".join(d + "\n" for d in dirs)),
            Row(["--productname"], 0, "Zorv Trove Cache\n"),
            Row(["--setproductname", install_tree.INFO], 0, "Zorv Trove Cache\n"),
            Row(["--setproductname", "/nonexistent"], 1, "", ["0x15100078"]),
            Row(["--desktops"], 0, ""),
            Row(["--destroy-pam-module"], 0, ""),
            Row(["--dumpvol"], 1, ""),
            Row(["--remove-proxy"], 0, ""),
            Row(["--remove-preload"], 0, ""),
            Row(["--modules-info=/nonexistent"], 1, ""),
            Row(["--bios-uuid"], 1, ""),
            Row(["--dumpopt"], 0, "Zorv Trove Cache /opt/zorv/trov/sbin\n",
                stdin=b"%product_info% %sbin%\n"),
            Row(["--import-dumpcfg", "/nonexistent/dump.json"], 66, "", ["0x15100059"]),
        ])

    def test_remove_proxy_runs_no_tool_where_protocol_scanning_is_not_offered(self):
        log = os.path.join(os.environ["TROV_SANDBOX_TOOLS"], "log")
        open(log, "wb").close()
        status, _, _, logged = run(["--remove-proxy"])
        self.assertEqual(status, 0, logged)
        self.assertEqual(read_bytes(log), b"")

    def test_help_lists_only_the_common_options(self):
        status, out, _, _ = run(["--help"])
        self.assertEqual(status, 0)
        self.assertIn("--help", out)
        self.assertIn("--version", out)
        self.assertNotIn("dumpcfg", out)
        status, out, _, _ = run(["-v"])
        self.assertEqual(status, 0)
        self.assertIn("trov_daemon", out)


class Installation(unittest.TestCase):
    """Start-up checks of the installation itself."""

    def setUp(self):
        install_tree.clear()

    def test_no_install_record(self):
        install_tree.build_tree(BUILD_DIR, pkgid=False)
        status, out, events, logged = run(["--productname"])
        self.assertEqual((status, out), (66, ""), logged)
        self.assertIn("0x15100078", events)

    def test_missing_daemon_program(self):
        install_tree.build_tree(BUILD_DIR, daemon=False)
        program = os.path.join("/tmp", "trov_daemon_elsewhere")
        shutil.copy(install_tree.find_program(BUILD_DIR, "trov_daemon"), program)
        status, _, _, logged = run(["--dumpcfg"], program=program)
        self.assertEqual(status, 64, logged)

    def test_modules_unpacked_from_the_shipped_archive(self):
        install_tree.build_tree(BUILD_DIR, modules=False, modules_tar=True)
        status, _, _, logged = run(["--dumpcfg"])
        self.assertEqual(status, 0, logged)
        self.assertTrue(any(n.endswith(".dat") for n in os.listdir(install_tree.MODULES)))

    def test_no_modules_and_no_archive(self):
        install_tree.build_tree(BUILD_DIR, modules=False)
        # ".dat" alone is no module file.
        open(os.path.join(install_tree.MODULES, ".dat"), "w").close()
        status, _, events, logged = run(["--dumpcfg"])
        self.assertEqual(status, 71, logged)
        self.assertIn("0x1510001B", events, logged)

    def test_archive_under_a_prefix_with_a_quote_and_a_space(self):
        prefix = "/tmp/it's a prefix"
        shutil.rmtree(prefix, ignore_errors=True)
        for d in install_tree.DIRECTORIES:
            os.makedirs(prefix + d, exist_ok=True)
        with open(prefix + install_tree.INFO + "/pkgid", "wb") as f:
            f.write(install_tree.pkgid_record("TROV", 1))
        program = prefix + install_tree.DAEMON
        shutil.copy(install_tree.find_program(BUILD_DIR, "trov_daemon"), program)
        module = prefix + install_tree.CACHE + "/z.dat"
        with open(module, "wb") as f:
            f.write(b"module\n")
        with tarfile.open(prefix + install_tree.SHARE + "/modules.tar", "w") as tar:
            tar.add(module, arcname="z.dat")
        status, _, _, logged = run(["--prefix", prefix, "--dumpcfg"], program=program)
        self.assertEqual(status, 0, logged)
        self.assertTrue(os.path.exists(prefix + install_tree.MODULES + "/z.dat"))
        shutil.rmtree(prefix)


class WithSettings(unittest.TestCase):
    """Runs that reach the configuration engine: the daemon's own module
    holds the settings in the configuration directory's store."""

    STORE = install_tree.CONFIG + "/confeng.json"
    LAUNCH = install_tree.LOGS + "/launch.dump"

    def setUp(self):
        install_tree.clear()
        self.tree = install_tree.build_tree(BUILD_DIR)

    def store(self):
        with open(self.STORE) as f:
            return json.load(f)

    def general(self):
        return self.store()["daemon"]["settings"]["general"]

    def test_settings_dump_import(self):
        dump = "/tmp/dump.json"
        with open(dump, "w") as f:
            json.dump({"daemon.settings.general.num_thrd_fast": 9}, f)
        status, _, _, logged = run(["--import-dumpcfg", dump])
        self.assertEqual(status, 0, logged)
        self.assertEqual(stat.S_IMODE(os.stat(self.STORE).st_mode), 0o600)
        # The next process reads what this one stored.
        self.assertEqual(self.general()["num_thrd_fast"], 9)
        open(dump, "w").close()
        status, _, _, logged = run(["--import-dumpcfg", dump])
        self.assertEqual(status, 0, logged)
        self.assertEqual(self.general()["num_thrd_fast"], 9)
        with open(dump, "w") as f:
            f.write("{not json")
        status, _, events, logged = run(["--import-dumpcfg", dump])
        self.assertEqual(status, 66, logged)
        self.assertIn("0x1510014E", events)
        # Another user cannot reach the store: nothing changes.
        with open(dump, "w") as f:
            json.dump({"daemon.settings.general.num_thrd_fast": 1}, f)
        os.chmod(dump, 0o644)
        before = read_bytes(self.STORE)
        nobody = pwd.getpwnam("nobody")

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        done = subprocess.run([install_tree.DAEMON, "--import-dumpcfg", dump],
                              capture_output=True, timeout=WAIT, preexec_fn=as_nobody)
        self.assertEqual(done.returncode, 69, done.stderr)
        self.assertEqual(read_bytes(self.STORE), before)

    def test_launch_log_and_role_announcement(self):
        # A pid file naming a live process (this one) ends every manager
        # right after its announcement: it finds another manager. A block
        # held by this process ends every scanner after its start.
        with open(PIDFILE, "w") as f:
            f.write("%d\n" % os.getpid())
        self.addCleanup(os.unlink, PIDFILE)
        hold_discovery_block(self)
        status, _, _, logged = run([])
        self.assertEqual(status, 64, logged)
        self.assertEqual(stat.S_IMODE(os.stat(self.LAUNCH).st_mode), 0o600)
        status, _, _, logged = run(["--scan-process"])
        self.assertEqual(status, 64, logged)
        lines = launch_lines(self.LAUNCH)
        pid = r"\d+: zorvs_daemon\[\d+\]: "
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(lines[0], pid + "daemon/manager startup$")
        self.assertRegex(lines[1], pid + "daemon/scanner startup$")
        self.assertRegex(lines[2], pid + "scanner start$")
        # Only the root prefix, the engine base and the scanner's stop keep
        # the manager role; any other option makes the run a scanner's.
        for args, role in ((["--stop-scan-process"], "manager"),
                           (["--ebase", install_tree.MODULES], "manager"),
                           (["--prefix", "", "--wait-respond"], "scanner")):
            status, _, _, logged = run(args)
            self.assertEqual(status, 64, logged)
            announced = [line for line in launch_lines(self.LAUNCH) if line.endswith(" startup")]
            self.assertRegex(announced[-1], pid + "daemon/%s startup$" % role)
        open(self.LAUNCH, "w").close()
        # A manager start begins a fresh log, unless it is to be kept.
        run(["--scan-process"])
        run([])
        self.assertEqual(len(launch_lines(self.LAUNCH)), 1)
        open(install_tree.LOGS + "/launch.keep", "w").close()
        run([])
        self.assertEqual(len(launch_lines(self.LAUNCH)), 2)

    def test_late_one_shot_modes(self):
        status, out, _, logged = run(["--zal-version"])
        self.assertEqual(status, 0, logged)
        self.assertEqual(out.splitlines()[0], "LangID=1033")
        self.assertRegex(out.splitlines()[1], r"^ClientVer=1\.2\.5\.\d+$")
        self.assertEqual(out.splitlines()[2], "PlatformVer=unknown")
        self.assertEqual(run(["--isinprivgrps", "root"])[0], 0)
        self.assertEqual(run(["--isinprivgrps", "nobody"])[0], 1)
        self.assertEqual(run(["--isinprivgrps", "no-such-user-7"])[0], 255)
        self.assertEqual(run(["--report", "t", "--report-domain", "d"])[0], 1)
        # The default lifetime with no report data yet: nothing to delete.
        self.assertEqual(run(["--report-clear"])[0], 0)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    # The packet-filter tools always run through sudo.
    sandboxed.main(__file__, set_build_dir, tools=["/usr/bin/sudo"])
