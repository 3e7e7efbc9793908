#!/usr/bin/python3
"""What each route takes into the settings, against the real daemon of the
test product in the root sandbox's daemon mode, as one table of imports:
the largest tree the settings check takes (the most values, as empty
objects, and the most bytes) is taken, the next start comes up within the
usual start deadline with each process's growth within GROWTH_MAX, and its
own export imports again into an equal tree; 70
000 paths under one object are refused with the bound's reason and nothing
stored; subnormal reals are taken and round-trip; a language of 64
characters is refused. And each text that leaves the settings, at the
largest its row allows, is carried whole where it goes: the discovery
block, the environment of the programs the manager starts, the scan
cache's settings message and a detection's log line.

Usage: settings_routes_daemon_test.py --build-dir DIR [TEST...]"""

import copy
import json
import os
import re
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
from settings_refusal_daemon_test import agent_pids  # noqa: E402
from settings_shape_daemon_test import answers_search, environment  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
STORE = os.path.join(install_tree.CONFIG, "confeng.json")
MIB = 1 << 20
# The settings tree's shape bound (schema/settings_bounds.h) and what the
# largest tree within it may cost each process beyond the defaults: its
# parsed copy, about 37 MiB, which the manager and the scanner each keep.
VALUES_MAX = 131072
MEMBERS_MAX = 65536
BYTES_MAX = 8 * MIB
GROWTH_MAX = 64 * MIB
# Under AddressSanitizer each block carries a header and a redzone and its
# allocator keeps what the start freed for reuse: the tree's blocks, most
# of them under 128 bytes, weigh three times as much (measured: 37 MiB
# without it, 111 MiB with it). Its store of freed blocks is held to 1 MiB.
SANITIZER_WEIGHT = 3
SANITIZER = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"}
BULK = "plugins.bulk"
OWN_STATE = ("runtime", "daemon.settings.scheduler.data")
LANGUAGE = "daemon.settings.general.language"
SCAN = 4
ONDEMAND = 0x2000100
INFECTED = 300


def stored():
    with open(STORE, "rb") as f:
        return f.read()


def stored_tree():
    tree = json.loads(stored())
    # The scheduler's own run-time record changes as it runs.
    tree["daemon"]["settings"]["scheduler"].pop("data", None)
    return tree


def value_count(value):
    if isinstance(value, dict):
        return 1 + sum(value_count(v) for v in value.values())
    if isinstance(value, list):
        return 1 + sum(value_count(v) for v in value)
    return 1


def real_text(number):
    """A real as the store's JSON library writes it."""
    text = "%.17g" % number
    if "." not in text and "e" not in text:
        text += ".0"
    mantissa, e, exponent = text.partition("e")
    if e:
        sign = "-" if exponent.startswith("-") else ""
        text = mantissa + "e" + sign + exponent.lstrip("+-").lstrip("0")
    return text


def compact_length(value):
    """The length of value as the store's JSON library writes it compact."""
    if isinstance(value, dict):
        return 2 + max(len(value) - 1, 0) + sum(compact_length(k) + 1 + compact_length(v)
                                                for k, v in value.items())
    if isinstance(value, list):
        return 2 + max(len(value) - 1, 0) + sum(compact_length(v) for v in value)
    if isinstance(value, float):
        return len(real_text(value))
    return len(json.dumps(value, ensure_ascii=False).encode())


def at(tree, path):
    for part in path.split("."):
        tree = tree[part]
    return tree


def own_state(tree, measure):
    """measure of the daemon's own state, which the bound leaves apart."""
    total = 0
    for path in OWN_STATE:
        try:
            total += measure(at(tree, path))
        except KeyError:
            pass
    return total


def own_state_bytes(tree):
    """The daemon's own state's bytes: its values with their member names
    and separators in their objects."""
    total = own_state(tree, compact_length)
    for path in OWN_STATE:
        parent, _, name = path.rpartition(".")
        holder = at(tree, parent) if parent else tree
        if name in holder:
            total += compact_length(name) + 1 + (1 if len(holder) > 1 else 0)
    return total


def largest(tree):
    """{BULK: value} that makes tree the most values the check takes, as
    arrays of empty objects (the costliest value to hold), and the most
    bytes, with a text."""
    whole = copy.deepcopy(tree)
    bulk = whole.setdefault("plugins", {})["bulk"] = {"text": ""}
    left = VALUES_MAX - value_count(whole) + own_state(whole, value_count)
    group = 0
    while left > 0:
        items = min(left - 1, MEMBERS_MAX)
        bulk["g%d" % group] = [{} for _ in range(items)]
        left -= items + 1
        group += 1
    bulk["text"] = "x" * (BYTES_MAX - compact_length(whole) + own_state_bytes(whole))
    assert value_count(whole) - own_state(whole, value_count) == VALUES_MAX
    assert compact_length(whole) - own_state_bytes(whole) == BYTES_MAX
    return {BULK: bulk}


def resident(pids):
    return {name: running_daemon.memory_bytes(pid, "VmRSS") for name, pid in pids.items()}


class SettingsRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT")
        cls.work = tempfile.mkdtemp()
        try:
            cls.daemon.start(**SANITIZER)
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

    def export(self):
        archive = os.path.join(self.work, "export.tgz")
        if os.path.exists(archive):
            os.unlink(archive)
        status, _, logged = self.command("--export-settings", archive)
        self.assertEqual(status, 0, logged[-2000:])
        return members(archive)["trov.xml"]

    def import_xml(self, xml):
        archive = os.path.join(self.work, "import.tgz")
        with open(archive, "wb") as f:
            f.write(tar_gz([({"name": "trov.xml"}, xml)]))
        return self.command("--import-settings", archive)

    def restart(self):
        self.daemon.stop()
        self.daemon.start(**SANITIZER)
        self.daemon.wait_started()

    def processes(self):
        return {"manager": self.daemon.manager_pid(), "scanner": self.daemon.scanner_pid(),
                "trov_scache": agent_pids()["scache"]}

    def growth_max(self):
        """GROWTH_MAX in this build tree."""
        sanitized = running_daemon.build_setting(BUILD_DIR, "TROV_SANITIZE") == "ON"
        return GROWTH_MAX * (SANITIZER_WEIGHT if sanitized else 1)

    def test_each_import_is_refused_with_nothing_stored_or_taken_and_imported_again(self):
        before = resident(self.processes())
        growth_max = self.growth_max()

        def starts_within_the_memory_bound():
            self.restart()
            now = resident(self.processes())
            for name, size in now.items():
                self.assertLessEqual(size - before[name], growth_max,
                                     "%s: %d MiB before, %d MiB now" % (name, before[name] // MIB,
                                                                        size // MIB))

        rows = [
            ("70 000 paths under one object",
             lambda tree: {"plugins.sva.x.m%d" % i: 1 for i in range(70000)},
             "plugins.sva.x: 70000 members are more than 65536", None),
            ("subnormal reals", lambda tree: {"plugins.sva.r1": 1e-320, "plugins.sva.r2": 5e-324},
             None, None),
            ("a language of 64 characters", lambda tree: {LANGUAGE: "l" * 64},
             LANGUAGE + ": not a locale name (0 to 63", None),
            ("the largest tree the check takes", largest, None, starts_within_the_memory_bound),
        ]
        for name, values_of, why, then in rows:
            with self.subTest(name):
                values = values_of(json.loads(stored()))
                before_import = stored()
                status, _, logged = self.dump(values)
                if why:
                    self.assertEqual(status, 66, logged[-2000:])
                    self.assertIn(why, logged)
                    self.assertEqual(stored(), before_import)
                    continue
                self.assertEqual(status, 0, logged[-2000:])
                tree = stored_tree()
                for path, value in values.items():
                    self.assertEqual(at(tree, path), value, path)
                if then:
                    then()
                xml = self.export()
                self.assertEqual(self.dump({"plugins.scache.loglevel": 2})[0], 0)
                status, _, logged = self.import_xml(xml)
                self.assertEqual(status, 0, logged[-2000:])
                self.assertEqual(stored_tree(), tree)

    def test_a_text_at_its_largest_is_carried_whole_where_it_goes(self):
        rows = [
            ("daemon.settings.general.language", "l" * 63,
             lambda: [self.daemon.block().language,
                      environment(agent_pids()["scache"]).get(b"LANGUAGE", b"").decode()]),
            ("daemon.settings.general.lang", "xx_YY.UTF-8@" + "m" * 51,
             lambda: [environment(agent_pids()["scache"]).get(b"LANG", b"").decode()]),
            ("daemon.settings.general.sock_path", "/run/" + "s" * 90,
             lambda: [self.daemon.block().printable_name]),
            ("plugins.scache.hmac_key", "k" * 4096, lambda: [self.scache_key("k" * 4096)]),
            ("daemon.settings.syslog.log_format_summ", "L" * 4000,
             lambda: [max(re.findall("L+", self.detection_line("L" * 4000)), key=len)]),
        ]
        status, _, logged = self.dump({path: largest for path, largest, _ in rows})
        self.assertEqual(status, 0, logged[-2000:])
        self.restart()
        for path, largest_value, carried in rows:
            with self.subTest(path):
                # Asked until each carrier that starts or reads the
                # settings as the daemon comes up has them.
                try:
                    wait_for(lambda: set(carried()) == {largest_value}, path + " carried whole")
                except AssertionError:
                    for held in carried():
                        self.assertEqual(held, largest_value)
                    raise

    def scache_key(self, key):
        """key once trov_scache answers a search signed with it."""
        wait_for(lambda: answers_search(running_daemon.SCACHE_SETTINGS["port"], key),
                 "trov_scache's answer to a search signed with the key")
        return key

    def detection_line(self, text):
        """The log line of a detection that holds text."""
        path = os.path.join(self.work, "sample")
        with open(path, "wb") as f:
            f.write(TEST_STRING)
        mark = len(running_daemon.syslog())
        fd = os.open(path, os.O_RDONLY)
        try:
            with self.daemon.client() as client:
                client.connection_check(component=ONDEMAND, name="sci", timeout=WAIT)
                client.send(SCAN, handle=1, component=ONDEMAND, name=PROFILE, fd=fd,
                            words={6: 0, 22: 0}, strings={8: "/sample"})
                reply = client.wait_for(SCAN, WAIT)
        finally:
            os.close(fd)
        self.assertEqual((reply.word(5), reply.word(7)), (0, INFECTED))
        return wait_for(lambda: [line for line in running_daemon.syslog()[mark:].splitlines()
                                 if text in line], "the detection's line")[0]


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
