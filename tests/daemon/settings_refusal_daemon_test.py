#!/usr/bin/python3
"""Settings the settings types or the defaults do not allow, against the real
daemon of the product with guest protection in the root sandbox's daemon
mode: an import or a configuration write of them fails with the first
offending path, stores nothing (the stored file and the next export are byte
for byte the ones before) and leaves the manager and the scanner running; a
backup that lacks plain members imports with their defaults; a scheduler
task written with JSON booleans is taken and runs. On the test product that
offers on-access scanning, switching it on with the defaults' profile is
taken, and the manager and the scanner keep running, also across a restart.
On that product, with on-access on, the proxy agent and the scan cache, each
bound's values past its ends are refused and its extremes taken: the
appliance goes on across a stop and a start, the scan cache answers and the
black list blocks; their own exports import into an equal tree; --status
exits 0. A list entry the engine refuses in a stored file is passed over,
and a scanner that cannot serve ends the manager with a failure.

Usage: settings_refusal_daemon_test.py --build-dir DIR [TEST...]"""

import hashlib
import hmac
import json
import os
import socket
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scheduler_daemon_test as sched  # noqa: E402
import url_check_daemon_test as url_check  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import CLI_ID, client_as  # noqa: E402
from settings_archive_daemon_test import daemon_command, members, rpc, tar_gz  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
TASKS = "daemon.settings.scheduler.settings.tasks"
# Long enough for a scanner that read an unreadable value to have ended and
# been started again; a wait, not a measurement.
SETTLE_SECONDS = 20
STORE = os.path.join(install_tree.CONFIG, "confeng.json")
ACTION_AFTER_SCAN = "runtime.settings.action_after_last_scan"


def named(element, *names):
    """The descendant reached by the elements' name attributes."""
    for name in names:
        element = next(e for e in element if e.get("name") == name)
    return element


def edited(xml, edit):
    """The export's text after edit(root) changed its tree."""
    root = ET.fromstring(xml)
    edit(root)
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root)


def without(*names):
    def edit(root):
        parent = named(root, *names[:-1])
        parent.remove(named(parent, names[-1]))
    return edit


without_scheduler = without("daemon", "settings", "scheduler")


def retyped(names, tag, text):
    def edit(root):
        element = named(root, *names)
        element.tag, element.text = tag, text
        for child in list(element):
            element.remove(child)
    return edit


CACHE_ENTRIES = ("plugins", "scache", "cache_entries")
DOMAINS = ("daemon", "settings", "report", "domains")
EPSEC_PORT = ("plugins", "sva", "epsec_port")
# One plain member of each typed root, as a backup of an earlier build lacks
# the members added since.
NEWER_MEMBERS = [("daemon", "settings", "update", "minimal_update_interval"),
                 ("plugins", "scache", "loglevel"),
                 ("plugins", "fac", "settings", "synchronize_network_access")]


def stored():
    with open(STORE, "rb") as f:
        return f.read()


def store_as_last_good(tree):
    """Stores tree, which the settings check refuses, as a file a start has
    run on (the store and its last good generation alike), so that the
    start reads it rather than putting it aside as edited by hand."""
    for path in (STORE, STORE + ".last-good"):
        with open(path, "w") as f:
            json.dump(tree, f)


def keeps_running(daemon, pids):
    """Polls for SETTLE_SECONDS that the manager and the scanner are still
    the processes pids names: a scanner that read an unreadable value would
    have ended and been started again by then."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while time.monotonic() < deadline:
        if (daemon.manager_pid(), daemon.scanner_pid()) != pids:
            return False
        if not all(running_daemon.alive(pid) for pid in pids):
            return False
        time.sleep(0.5)
    return True


def boolean_task(task_id, interval=0):
    """A task whose flags are JSON booleans; with an interval it runs every
    interval seconds, else only when asked to."""
    task = sched.task(task_id)
    task["name"]["use_default"] = False
    task["trigger"].update({"enabled": True, "do_not_run_on_battery": False})
    if interval:
        task["trigger"].update({"date_type": 3, "settings_time": interval})
    args = task["action"]["uscan_args"]
    args.update({"readonly": False, "shutdown_after_scan": False,
                 "shutdown_after_scan_locked": False})
    return task


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVG")
        cls.daemon.start()
        cls.daemon.wait_started()
        cls.work = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.process and cls.daemon.process.poll() is None:
            cls.daemon.stop()
        running_daemon.kill_leftovers()

    def command(self, *args):
        return daemon_command(self.daemon, *args)

    def export(self):
        archive = os.path.join(self.work, "export.tgz")
        if os.path.exists(archive):
            os.unlink(archive)
        status, _, logged = self.command("--export-settings", archive)
        self.assertEqual(status, 0, logged)
        return members(archive)["trov.xml"]

    def pids(self):
        return self.daemon.manager_pid(), self.daemon.scanner_pid()

    def assert_refused_and_unchanged(self, run, path, status=1):
        before, file_before, pids = self.export(), stored(), self.pids()
        refused, _, logged = run()
        self.assertEqual(refused, status, logged)
        self.assertIn(path, logged)
        self.assertEqual(stored(), file_before)
        self.assertEqual(self.export(), before)
        self.assert_still_running(pids)

    def assert_still_running(self, pids):
        self.assertEqual(self.pids(), pids)
        self.assertTrue(all(running_daemon.alive(pid) for pid in pids))

    def import_text(self, xml):
        archive = os.path.join(self.work, "import.tgz")
        with open(archive, "wb") as f:
            f.write(tar_gz([({"name": "trov.xml"}, xml)]))
        return self.command("--import-settings", archive)

    def write(self, values):
        """The --json-rpc command's status, which prints nothing, and the
        error of the same write's reply to a client of the scanner."""
        status, out, _ = self.command("--json-rpc",
                                      rpc("_CE.rpc_api.screen_values_set", "values", values))
        with self.daemon.client() as client:
            client.connection_check(component=sched.CLI_ID, name="refusal_test", timeout=WAIT)
            answer = sched.rpc_set(client, values)
        return status, out, str(answer and answer["error"])

    def test_refused_imports_and_writes_change_nothing(self):
        exported, pids = self.export(), self.pids()
        imports = [
            ("a required subtree removed", edited(exported, without_scheduler),
             "daemon.settings.scheduler"),
            ("an empty document",
             b'<?xml version="1.0" encoding="UTF-8"?>\n<settings>\n</settings>\n', "missing"),
            ("a text where a number belongs",
             edited(exported, retyped(CACHE_ENTRIES, "string", "lots")),
             "plugins.scache.cache_entries"),
            ("a number out of its range",
             edited(exported, retyped(CACHE_ENTRIES, "integer", "4294967296")),
             "plugins.scache.cache_entries"),
            ("a number where an array belongs",
             edited(exported, retyped(DOMAINS, "integer", "3")), "daemon.settings.report.domains"),
            ("the guest link's port as a text",
             edited(exported, retyped(EPSEC_PORT, "string", "lots")), "plugins.sva.epsec_port"),
            ("a subtree outside the typed ones removed",
             edited(exported, without("plugins", "sva", "msg_mdm_intervals")),
             "plugins.sva.msg_mdm_intervals"),
            ("another product's settings",
             b'<?xml version="1.0" encoding="UTF-8"?>\n<settings><object name="desktop">'
             b'<integer name="theme">1</integer></object></settings>\n', "missing"),
        ]
        for name, xml, path in imports:
            with self.subTest(name):
                self.assert_refused_and_unchanged(lambda: self.import_text(xml), path)
        with self.subTest("a settings dump"):
            dump = os.path.join(self.work, "dump.json")
            with open(dump, "w") as f:
                json.dump({"plugins.scache.port": 1024, "plugins.scache.cache_entries": "lots"}, f)
            self.assert_refused_and_unchanged(lambda: self.command("--import-dumpcfg", dump),
                                              "plugins.scache.cache_entries", status=66)
        with self.subTest("a dump naming a restricted user of 40 letters"):
            dump = os.path.join(self.work, "dump.json")
            with open(dump, "w") as f:
                json.dump({"daemon.settings.general.restricted_user": "a" * 40}, f)
            self.assert_refused_and_unchanged(lambda: self.command("--import-dumpcfg", dump),
                                              "daemon.settings.general.restricted_user",
                                              status=66)
        unreadable = boolean_task(31)
        del unreadable["trigger"]["max_defer"]
        unknown_trigger = boolean_task(32)
        unknown_trigger["trigger"]["date_type"] = 99
        no_schedule = boolean_task(33)
        no_schedule["trigger"].update({"date_type": 6, "userdef": "not a schedule"})
        writes = [
            ("a text where a number belongs", {"plugins.scache.cache_entries": "lots"},
             "plugins.scache.cache_entries"),
            ("a number out of its range", {"plugins.scache.cache_entries": 4294967296},
             "plugins.scache.cache_entries"),
            ("a number where an array belongs", {"daemon.settings.report.domains": 3},
             "daemon.settings.report.domains"),
            ("a task that cannot be read", {TASKS: [unreadable]}, TASKS + "[0].trigger.max_defer"),
            ("a required subtree emptied", {"daemon.settings.scheduler": {}},
             "daemon.settings.scheduler.settings"),
            ("a task id the scheduler cannot hold", {TASKS: [boolean_task(2 ** 31)]},
             TASKS + "[0].task_id"),
            ("the way to the daemon's settings replaced", {"daemon": 3}, "daemon"),
            ("the scheduler settings with only the tasks",
             {"daemon.settings.scheduler.settings": {"tasks": []}},
             "daemon.settings.scheduler.settings.deferred_tasks_wait_for_response"),
            ("the system log settings emptied", {"daemon.settings.syslog": {}},
             "daemon.settings.syslog."),
            ("the guest link's port as a text", {"plugins.sva.epsec_port": "lots"},
             "plugins.sva.epsec_port"),
            ("a task of a trigger kind the scheduler has not", {TASKS: [unknown_trigger]},
             TASKS + "[0].trigger.date_type"),
            ("a task whose schedule does not parse", {TASKS: [no_schedule]},
             TASKS + "[0].trigger.userdef"),
            ("a virus database age beyond an int",
             {"daemon.settings.update.out_virus_signature_db_alert.max_vdb_age": 2 ** 31},
             "daemon.settings.update.out_virus_signature_db_alert.max_vdb_age"),
            ("the action after the last scan emptied", {ACTION_AFTER_SCAN: {}},
             ACTION_AFTER_SCAN + ".count_down_started"),
            ("the user's choices of it emptied", {ACTION_AFTER_SCAN + ".user_inputs": {}},
             ACTION_AFTER_SCAN + ".user_inputs.action"),
            ("the run-time state left without it", {"runtime.settings": {"features": {}}},
             "runtime.settings.features.onaccess"),
            ("a restricted user of 40 letters",
             {"daemon.settings.general.restricted_user": "a" * 40},
             "daemon.settings.general.restricted_user"),
        ]
        for name, values, path in writes:
            with self.subTest("write: " + name):
                self.assert_refused_and_unchanged(lambda: self.write(values), path)
        self.assertTrue(keeps_running(self.daemon, pids))
        # The export itself still imports, unknown members and all.
        status, _, logged = self.import_text(exported.replace(
            b"</settings>", b'<integer name="from_a_newer_release">1</integer>\n</settings>'))
        self.assertEqual(status, 0, logged)

    def test_a_backup_lacking_newer_plain_members_imports_with_their_defaults(self):
        pids = self.pids()
        # The fresh store holds the defaults; then values other than them.
        first = ET.fromstring(self.export())
        defaults = [(named(first, *names).tag, named(first, *names).text)
                    for names in NEWER_MEMBERS]
        status, _, logged = self.write({
            "daemon.settings.update.minimal_update_interval": 3600,
            "plugins.scache.loglevel": 2, "plugins.fac.settings.synchronize_network_access": True})
        self.assertEqual(status, 0, logged)
        earlier = self.export()
        for names in NEWER_MEMBERS:
            earlier = edited(earlier, without(*names))
        status, _, logged = self.import_text(earlier)
        self.assertEqual(status, 0, logged)
        now = ET.fromstring(self.export())
        self.assertEqual([(named(now, *names).tag, named(now, *names).text)
                          for names in NEWER_MEMBERS], defaults)
        self.assert_still_running(pids)

    def test_a_task_with_boolean_flags_is_taken_and_runs(self):
        on_request, interval = 41, 42
        status, _, logged = self.write({TASKS: [boolean_task(on_request),
                                                boolean_task(interval, interval=1)]})
        self.assertEqual(status, 0, logged)
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=sched.CLI_ID, name="refusal_test", timeout=WAIT)
        wait_for(lambda: set(sched.last_runs(client)) == {on_request, interval},
                 "the scheduler over the written tasks")
        wait_for(lambda: sched.last_runs(client)[interval] > 0, "the interval task's run")
        self.assertEqual(sched.last_runs(client)[on_request], 0)


class OnAccessSwitchedOn(unittest.TestCase):
    """On-access scanning switched on by a settings dump that names no
    profile of its own, on the test product that offers it."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVX")
        cls.daemon.start()
        cls.daemon.wait_started(agent=None)
        cls.work = tempfile.mkdtemp()
        cls.watched = tempfile.mkdtemp(prefix="onaccess-watched-", dir="/run")

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.process and cls.daemon.process.poll() is None:
            cls.daemon.stop()
        running_daemon.kill_leftovers()

    def pids(self):
        return self.daemon.manager_pid(), self.daemon.scanner_pid()

    def test_the_defaults_profile_is_taken_and_the_daemon_goes_on(self):
        dump = os.path.join(self.work, "onaccess.json")
        with open(dump, "w") as f:
            json.dump({"plugins.fac.settings.enabled": True, "plugins.fac.settings.type": 1,
                       "plugins.fac.settings.scanner_enabled": True,
                       "plugins.fac.settings.ctl_incl": [self.watched]}, f)
        pids = self.pids()
        status, _, logged = daemon_command(self.daemon, "--import-dumpcfg", dump)
        self.assertEqual(status, 0, logged)
        fac = json.loads(stored())["plugins"]["fac"]
        self.assertTrue(fac["settings"]["enabled"])
        self.assertEqual(fac["profile"]["settings"]["action_av"]["action"], 0)
        self.assertTrue(keeps_running(self.daemon, pids))
        self.daemon.stop()
        self.daemon.start()
        self.daemon.wait_started(agent=None)
        self.assertTrue(keeps_running(self.daemon, self.pids()))


BLOCKED_URL = "http://blocked.example/page"
# The agents of this product that run here, as fake agents that stay until
# they are stopped.
AGENTS = ["proxy", "fac", "mac"]
AGENTS_STAY = {"FAKE_AGENT_DELAY": "-1", "FAKE_AGENT_RECORD": "/dev/null"}
SOCKET_PATH = "/run/" + "s" * 90
# The extreme values each bound takes, written in one go: the appliance goes
# on with all of them, also across a stop and a start.
EXTREMES = {
    "daemon.settings.general.sock_path": SOCKET_PATH,
    "daemon.settings.general.num_thrd_fast": 32,
    "daemon.settings.general.num_thrd_shared": 64,
    "daemon.settings.general.num_thrd_normal": 32,
    "daemon.settings.general.restart_sigerr_max_count": 1,
    "daemon.settings.general.restart_ex_unavailable_time_delay": 86400,
    "daemon.settings.report.lifetime": 2 ** 31 - 1,
    "daemon.settings.update.out_virus_signature_db_alert.max_vdb_age": 49710,
    "daemon.settings.syslog.facility": 19,
    "daemon.settings.scheduler.settings.user_for_external_cmd": "z" * 31 + "$",
    "daemon.settings.scheduler.data.last_run": [{"task_id": 0, "time": 2 ** 62}],
    "plugins.scache.port": 65535,
    "plugins.scache.cache_entries": 1048576,
    "plugins.fac.settings.type": 1,
    "plugins.fac.settings.clean_file_cache.size": 1048576,
    "plugins.proxy.listen_port": 1024,
    "plugins.proxy.url_black.url": ["blocked.example", "~%7F\u00e9.example/p?q#f"],
    "plugins.sva.epsec_port": 65535,
    "plugins.sva.msg_mdm_intervals.protection_status.min_repeat_time": 100,
    "plugins.sva.msg_mdm_intervals.protection_status.max_repeat_time": 86400000,
    "plugins.sva.msg_mdm_intervals.policy_status.repeat_time": 0,
    # Names and texts the XML export carries encoded.
    "daemon.settings.general.a\u0001": 1,
    "daemon.settings.global_scanner.antispam": "\uffff\ufffe",
}


def without_runs(tree):
    del tree["daemon"]["settings"]["scheduler"]["data"]
    return tree


def search(key_text, number):
    """A signed search datagram for the digest of number."""
    body = bytes([0, 0]) + hashlib.sha1(str(number).encode()).digest()
    return body + hmac.new(key_text.encode("utf-16-le"), body, hashlib.sha1).digest()


def answers_search(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.settimeout(1)  # a safety net for a lost datagram, then asked again
        udp.sendto(search(running_daemon.SCACHE_SETTINGS["hmac_key"], 1), ("127.0.0.1", port))
        try:
            return len(udp.recv(256)) > 0
        except OSError:
            return False


def agent_pids():
    """{agent: pid} of the agents the manager started last."""
    pids = {}
    for line in running_daemon.launch_lines():
        if line.startswith("starting agent "):
            _, _, name, _, pid = line.split(" ")
            pids[name] = int(pid)
    return pids


class BoundsTable(unittest.TestCase):
    """The product with every feature, on-access on, the proxy agent with a
    black list and the scan cache: every write either refused with nothing
    stored, or taken, and the appliance goes on with it."""

    @classmethod
    def setUpClass(cls):
        cls.watched = tempfile.mkdtemp(prefix="onaccess-watched-", dir="/run")
        cls.daemon = running_daemon.RunningDaemon(
            BUILD_DIR, product="TROVX", agents=AGENTS,
            settings={"plugins.proxy.enabled": True,
                      "plugins.proxy.protoscan.common.web_protection_enabled": True,
                      "plugins.proxy.url_black": {"enable": True, "notify": False,
                                                  "url": ["blocked.example"]},
                      "plugins.fac.settings.enabled": True, "plugins.fac.settings.type": 1,
                      "plugins.fac.settings.scanner_enabled": True,
                      "plugins.fac.settings.ctl_incl": [cls.watched]})
        cls.daemon.start(**AGENTS_STAY)
        cls.daemon.wait_started(agent="proxy")
        cls.work = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.process and cls.daemon.process.poll() is None:
            cls.daemon.stop()
        running_daemon.kill_leftovers()

    command = Refusals.command
    export = Refusals.export
    import_text = Refusals.import_text
    write = Refusals.write

    def pids(self):
        return (self.daemon.manager_pid(), self.daemon.scanner_pid(),
                tuple(sorted(agent_pids().items())))

    def all_running(self, pids):
        manager, scanner, agents = pids
        return (self.pids() == pids and
                all(running_daemon.alive(pid) for pid in [manager, scanner] +
                    [pid for _, pid in agents]))

    def keeps_running(self):
        pids = self.pids()
        deadline = time.monotonic() + SETTLE_SECONDS
        while time.monotonic() < deadline:
            if not self.all_running(pids):
                return False
            time.sleep(0.5)
        return True

    def assert_blocks(self):
        client = client_as(self.daemon, 0)
        self.addCleanup(client.close)
        client.connection_check(component=CLI_ID, name="bounds_test", timeout=WAIT)
        client.send(url_check.URL_CHECK, handle=5, component=CLI_ID,
                    **url_check.check_fields(BLOCKED_URL))
        reply = client.wait_for(url_check.URL_CHECK, WAIT)
        self.assertIsNone(url_check.error_event(reply))
        self.assertEqual(reply.word(6), url_check.BLOCKED_KIND2)

    def assert_refused_and_unchanged(self, run, path, status=1):
        file_before, pids = stored(), self.pids()
        refused, _, logged = run()
        self.assertEqual(refused, status, logged)
        self.assertIn(path, logged)
        self.assertEqual(stored(), file_before)
        self.assertTrue(self.all_running(pids))

    def dump(self, values):
        path = os.path.join(self.work, "dump.json")
        with open(path, "w") as f:
            json.dump(values, f)
        return lambda: self.command("--import-dumpcfg", path)

    def test_each_write_is_refused_or_taken_and_the_appliance_goes_on(self):
        user = "daemon.settings.general.restricted_user"
        refused = [
            ({"plugins.fac.settings.type": 0}, "plugins.fac.settings.type"),
            ({"plugins.fac.settings.type": 5}, "plugins.fac.settings.type"),
            ({"plugins.fac.settings.type": -1}, "plugins.fac.settings.type"),
            ({"daemon.settings.general.sock_path": ""}, "daemon.settings.general.sock_path"),
            ({"daemon.settings.general.sock_path": "/" + "s" * 149},
             "daemon.settings.general.sock_path"),
            ({"daemon.settings.general.num_thrd_shared": 2 ** 32 - 1},
             "daemon.settings.general.num_thrd_shared"),
            ({"daemon.settings.general.num_thrd_fast": 33},
             "daemon.settings.general.num_thrd_fast"),
            ({"plugins.scache.port": 80}, "plugins.scache.port"),
            ({"plugins.scache.cache_entries": 2 ** 31 - 1}, "plugins.scache.cache_entries"),
            ({"plugins.proxy.url_black.url": ["blocked.example", ""]},
             "plugins.proxy.url_black.url[1]"),
            ({"plugins.proxy.url_black.url": ["blocked.example", "bad.example "]},
             "plugins.proxy.url_black.url[1]"),
            ({"daemon.settings.general.restart_sigerr_max_count": 0},
             "daemon.settings.general.restart_sigerr_max_count"),
            ({user: "root"}, user),
            ({user: "users"}, user),
            ({"runtime.settings.features": {}}, "runtime.settings.features.onaccess"),
            ({"runtime.settings": {"action_after_last_scan": {
                "count_down_started": {"tv_sec": 0, "tv_nsec": 0}, "can_save_session": 0,
                "user_inputs": {"action": 0, "locked": 0, "run": 0, "save_session": 0}}}},
             "runtime.settings.features"),
            ({"daemon.settings.general.restart_ex_unavailable_time_delay": 4000000000},
             "daemon.settings.general.restart_ex_unavailable_time_delay"),
            ({"daemon.settings.report.lifetime": 2 ** 31},
             "daemon.settings.report.lifetime"),
            ({"daemon.settings.update.out_virus_signature_db_alert.max_vdb_age": 49711},
             "daemon.settings.update.out_virus_signature_db_alert.max_vdb_age"),
            ({"plugins.sva.msg_mdm_intervals.policy_status.repeat_time": 1},
             "plugins.sva.msg_mdm_intervals.policy_status.repeat_time"),
            ({"plugins.fac.settings.clean_file_cache.size": 2 ** 32 - 1},
             "plugins.fac.settings.clean_file_cache.size"),
            ({"daemon.settings.scheduler.settings.user_for_external_cmd": "a b"},
             "daemon.settings.scheduler.settings.user_for_external_cmd"),
        ]
        for values, path in refused:
            with self.subTest("write", values=values):
                self.assert_refused_and_unchanged(lambda: self.write(values), path)
            with self.subTest("import", values=values):
                self.assert_refused_and_unchanged(self.dump(values), path, status=66)
        with self.subTest("a whole tree with a top-level key a path cannot name"):
            tree = json.loads(stored())
            tree["x."] = 1
            self.assert_refused_and_unchanged(self.dump({"": tree}), "x.", status=66)

        status, _, logged = self.write(EXTREMES)
        self.assertEqual(status, 0, logged)
        self.assertTrue(self.keeps_running())
        # The own exports of the extremes import into an equal tree (but for
        # the scheduler's own record of its runs, which it keeps writing).
        taken = without_runs(json.loads(stored()))
        xml = self.export()
        with open(STORE, "rb") as f:
            dump = f.read()
        for name, run in (("XML", lambda: self.import_text(xml)),
                          ("JSON dump", lambda: self.command("--import-dumpcfg", dump_path))):
            with self.subTest(name):
                self.write({"plugins.scache.loglevel": 3})
                dump_path = os.path.join(self.work, "confeng.json")
                with open(dump_path, "wb") as f:
                    f.write(dump)
                status, _, logged = run()
                self.assertEqual(status, 0, logged)
                self.assertEqual(without_runs(json.loads(stored())), taken)

        for profile in (None, {"name": "@On-access scan", "settings": {
                "action_av": {"action": 0, "infected": 1, "notscanned": 0, "deleted": 0},
                "av_scan_adv_heur": True}}):
            with self.subTest("--status", profile=profile):
                if profile:
                    self.assertEqual(self.write({"plugins.fac.profile": profile})[0], 0)
                status, out, logged = self.command("--status")
                self.assertEqual(status, 0, out + logged)
                self.assertIn("RTPAdvHeuristic=%s\n" % ("Enabled" if profile else "Disabled"),
                              out)

        self.daemon.stop()
        self.daemon.start(**AGENTS_STAY)
        self.daemon.wait_started(agent="proxy")
        self.assertTrue(self.keeps_running())
        self.assertLessEqual({"scache", "proxy", "fac", "mac"}, set(agent_pids()))
        wait_for(lambda: answers_search(65535), "trov_scache's answer to a signed search")
        self.assert_blocks()

    def test_a_list_entry_the_engine_refuses_in_a_stored_file_is_passed_over(self):
        self.daemon.stop()
        tree = json.loads(stored())
        tree["plugins"]["proxy"]["url_black"]["url"] = ["", "bad.example ", "blocked.example"]
        store_as_last_good(tree)
        self.daemon.start(**AGENTS_STAY)
        self.daemon.wait_started(agent="proxy")
        self.assert_blocks()
        wait_for(lambda: "plugins.proxy.url_black.url[1]" in self.daemon.syslog(),
                 "the event naming the entry passed over")
        status, _, logged = self.write({"plugins.proxy.url_black.url": ["blocked.example"]})
        self.assertEqual(status, 0, logged)


class RestartLimit(unittest.TestCase):
    """A stored socket name no socket address holds (a file edited by hand):
    the scanner cannot serve, and when the restart limit ends the manager
    its status says it failed."""

    def test_the_manager_ends_with_a_failure(self):
        daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.install()
        tree = json.loads(stored())
        tree["daemon"]["settings"]["general"]["sock_path"] = "/" + "s" * 149
        store_as_last_good(tree)
        status = daemon.start().wait(WAIT)
        self.assertNotEqual(status, 0)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
