#!/usr/bin/python3
"""The settings tree's shape and the texts that leave the settings, against
the real daemon of the test product with our scanner module in the root
sandbox's daemon mode. Each write is refused with nothing stored, or taken:
then the appliance starts again with it, both own exports import into an
equal tree, trov_scache answers a search signed with the key taken, and a
detection of a file with a long display name under a template that repeats
it keeps the scanner's peak memory. The scanner, which the manager starts
as root, has root's HOME; the agents that run as the restricted user have
that user's.

Usage: settings_shape_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import pwd
import socket
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scan_request_daemon_test import PROFILE, TEST_STRING  # noqa: E402
from settings_archive_daemon_test import daemon_command, members, tar_gz  # noqa: E402
import settings_refusal_daemon_test as refusal  # noqa: E402
from settings_refusal_daemon_test import agent_pids, search  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
STORE = os.path.join(install_tree.CONFIG, "confeng.json")
SCAN = 4
ONDEMAND = 0x2000100
INFECTED = 300
ROOT_HOME = "/root"
# The most placeholders a line template may hold, each the scanned file's
# name.
NAME_TEMPLATE = "%name%" * 64
LOG_LINE_MAX = 4000
MIB = 1 << 20


def stored():
    with open(STORE, "rb") as f:
        return f.read()


def path_of(parts, under="plugins.sva"):
    return under + "".join(".p%d" % i for i in range(parts - under.count(".") - 1))


def environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return dict(entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry)


def answers_search(port, key):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.settimeout(1)  # a safety net for a lost datagram, then asked again
        udp.sendto(search(key, 1), ("127.0.0.1", port))
        try:
            return len(udp.recv(256)) > 0
        except OSError:
            return False


class SettingsShape(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(
            BUILD_DIR, product="TROVT",
            settings={"daemon.settings.syslog.log_format_summ": NAME_TEMPLATE})
        cls.work = tempfile.mkdtemp()
        try:
            cls.daemon.start(HOME=ROOT_HOME)
            cls.daemon.wait_started()
        except BaseException:
            running_daemon.kill_leftovers()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.process and cls.daemon.process.poll() is None:
            cls.daemon.stop()
        running_daemon.kill_leftovers()

    def command(self, *args):
        return daemon_command(self.daemon, *args)

    def dump(self, values):
        path = os.path.join(self.work, "dump.json")
        with open(path, "w") as f:
            json.dump(values, f)
        return self.command("--import-dumpcfg", path)

    write = refusal.Refusals.write

    def export(self, name):
        archive = os.path.join(self.work, name + ".tgz")
        if os.path.exists(archive):
            os.unlink(archive)
        status, _, logged = self.command("--export-settings", archive)
        self.assertEqual(status, 0, logged)
        return members(archive)["trov.xml"]

    def import_xml(self, xml):
        archive = os.path.join(self.work, "import.tgz")
        with open(archive, "wb") as f:
            f.write(tar_gz([({"name": "trov.xml"}, xml)]))
        return self.command("--import-settings", archive)

    def restart(self):
        self.daemon.stop()
        self.daemon.start(HOME=ROOT_HOME)
        self.daemon.wait_started()

    def test_each_write_is_refused_or_taken_and_the_appliance_starts_again(self):
        key = "k" * 4096
        deepest = path_of(64)
        # Written with each: a value that alone would be taken, so a refusal
        # shows that nothing of the write was stored.
        beside = {"plugins.scache.loglevel": 3}
        refused = [
            ("a path of 2 100 parts", {path_of(2100): 1}, "parts is longer than 64"),
            ("a path of 300 parts", {path_of(300): 1}, "parts is longer than 64"),
            ("a path of 65 parts below the scan settings", {path_of(65, "scan"): 1},
             "parts is longer than 64"),
            ("objects nested past the 64th level",
             {"runtime.x": json.loads('{"p":' * 63 + "1" + "}" * 63)},
             "nested deeper than 64 levels"),
            ("a locale name of 140 000 characters",
             {"daemon.settings.general.lang": "a" * 140000}, "not a locale name"),
            ("a language naming a file", {"daemon.settings.general.language": "../x"},
             "not a locale name"),
            ("a scan-cache key of 17 MiB", {"plugins.scache.hmac_key": "k" * (17 * MIB)},
             "plugins.scache.hmac_key"),
            ("a template of 20 000 names",
             {"daemon.settings.syslog.log_format_part": "%name%" * 20000},
             "daemon.settings.syslog.log_format_part"),
            ("a whole of 9 MiB", {"plugins.proxy.x": "x" * (9 * MIB)}, "bytes is more than"),
        ]
        for name, values, why in refused:
            values = dict(values, **beside)
            small = len(json.dumps(values)) < 64 * 1024
            for how, run in (("import", self.dump), ("write", self.write)):
                if how == "write" and not small:
                    continue  # a command line carries no more
                with self.subTest(name, how=how):
                    before, pids = stored(), (self.daemon.manager_pid(), self.daemon.scanner_pid())
                    status, _, logged = run(values)
                    self.assertEqual(status, 66 if how == "import" else 1, logged[-2000:])
                    self.assertIn(why, logged)
                    self.assertEqual(stored(), before)
                    self.assertEqual((self.daemon.manager_pid(), self.daemon.scanner_pid()), pids)

        taken = {deepest: 1, "daemon.settings.general.lang": "xx_YY.UTF-8@" + "m" * 51,
                 "daemon.settings.general.language": "pt-BR", "plugins.scache.hmac_key": key}
        status, _, logged = self.dump(taken)
        self.assertEqual(status, 0, logged)
        self.restart()
        self.assertIn("scache", agent_pids())
        wait_for(lambda: answers_search(running_daemon.SCACHE_SETTINGS["port"], key),
                 "trov_scache's answer to a search signed with the key taken")

        with self.subTest("own exports"):
            tree = json.loads(stored())
            xml, dump = self.export("export"), stored()
            for name, run in (("XML", lambda: self.import_xml(xml)),
                              ("JSON", lambda: self.dump(json.loads(dump)))):
                self.assertEqual(self.write({"plugins.scache.loglevel": 2})[0], 0)
                status, _, logged = run()
                self.assertEqual(status, 0, name + ": " + logged)
                now = json.loads(stored())
                for runs in (now, tree):
                    runs["daemon"]["settings"]["scheduler"].pop("data", None)
                self.assertEqual(now, tree, name)

    def test_a_detection_with_a_long_display_name_keeps_the_scanners_memory(self):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=ONDEMAND, name="sci", timeout=WAIT)

        def detect(display, handle):
            """The detection line of a new file scanned under display."""
            path = os.path.join(self.work, "sample%d" % handle)
            with open(path, "wb") as f:
                f.write(TEST_STRING)
            mark = len(running_daemon.syslog())
            fd = os.open(path, os.O_RDONLY)
            try:
                client.send(SCAN, handle=handle, component=ONDEMAND, name=PROFILE, fd=fd,
                            words={6: 0, 22: 0}, strings={8: display})
                reply = client.wait_for(SCAN, WAIT)
            finally:
                os.close(fd)
            self.assertEqual((reply.word(5), reply.word(7)), (0, INFECTED))
            return wait_for(lambda: [line for line in running_daemon.syslog()[mark:].splitlines()
                                     if display[:200] in line], "the detection's line")[0]

        scanner = self.daemon.scanner_pid()
        detect("/short/name", 1)  # everything one detection needs is there
        before = running_daemon.memory_bytes(scanner, "VmHWM")
        line = detect("/" + "n" * (16 * 1024 - 1), 2)
        self.assertLessEqual(len(line.encode()), LOG_LINE_MAX + 200)  # the log's own prefix
        self.assertLess(running_daemon.memory_bytes(scanner, "VmHWM") - before, 16 * 2**20)

    def test_root_keeps_roots_home_and_the_restricted_user_has_its_own(self):
        user_home = pwd.getpwnam("nobody").pw_dir.encode()
        self.assertNotEqual(user_home, ROOT_HOME.encode())
        scanner = environment(self.daemon.scanner_pid())
        self.assertEqual(scanner.get(b"HOME"), ROOT_HOME.encode())
        agent = agent_pids()["scache"]
        wait_for(lambda: running_daemon.alive(agent), "the scan-cache agent")
        self.assertEqual(os.stat("/proc/%d" % agent).st_uid, pwd.getpwnam("nobody").pw_uid)
        self.assertEqual(environment(agent).get(b"HOME"), user_home)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
