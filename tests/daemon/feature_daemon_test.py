#!/usr/bin/python3
"""The feature switches (requests 29 to 37) and the restore of the update
tasks (28) against the real daemon in the root sandbox's daemon mode, over
our configuration-engine module: each switch with its runtime flag off and
on, its value and the caller's access level, the order of "all features"
and its stop at a write made to fail, read back through the configuration
RPC.

Usage: feature_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scheduler_daemon_test  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
CLI_ID = 0x2000101
NOBODY = 65534
JSONRPC = 2048
VALUES_GET, VALUES_SET = 0, 2
RESTORE, ALL = 28, 37
SENTINEL = 7
SWITCH_ON_FAILED, SWITCH_OFF_FAILED, RESTORE_FAILED, REFUSED = (
    0x15100125, 0x15100126, 0x15100127, 0x1510007B)
TASKS = "daemon.settings.scheduler.settings.tasks"
PROFILES = "scan.ondemand.profile"

# type, runtime flag, setting, the name error replies give.
SWITCHES = [
    (29, "onaccess", "plugins.fac.settings.scanner_enabled", "Real-time file system protection"),
    (30, "parctl", "plugins.parctl.enabled", "Parental Control"),
    (31, "web_protection", "plugins.proxy.protoscan.common.web_protection_enabled",
     "Web access protection"),
    (32, "email_protection", "plugins.proxy.protoscan.common.email_protection_enabled",
     "Email client protection"),
    (34, "pfw", "plugins.firewall.enabled", "Firewall"),
    (35, "devctl", "plugins.devctl.enabled", "Device control"),
    (36, "webctl", "plugins.webctl.enabled", "Web control"),
]
ANTI_PHISHING = "plugins.proxy.protoscan.common.phishing_protection_enabled"
# What the antivirus switch writes beside the real-time setting: the
# inverse of the value.
ACTIONS = ["plugins.proxy.web.profile.settings.action_av.action",
           "plugins.proxy.email.profile.settings.action_av.action",
           "scan.startup.profile.settings.action_av.action"]


def rpc(client, method, access_class, params):
    request = {"method": method, "id": 7,
               "params": dict(params, major=65538, minor=327680, product="trov_linux")}
    client.send(JSONRPC, handle=7, words={6: access_class}, strings={7: json.dumps(request)})
    reply = client.wait_for(JSONRPC, WAIT)
    assert reply.word(5) == 0, reply
    return json.loads(reply.string(7))


def write(client, values):
    answer = rpc(client, "_CE.rpc_api.screen_values_set", VALUES_SET, {"values": values})
    assert answer["error"] is None, answer


def read(client, *paths):
    answer = rpc(client, "_CE.rpc_api.screen_values_get", VALUES_GET, {"paths": list(paths)})
    return answer["result"]


def error_event(reply):
    """The event id of an error reply's record, None for another message."""
    if reply.word(5) != 24 or len(reply.data) < 24 + 28:
        return None
    body = struct.unpack_from("<I", reply.data, 24 + 12)[0]
    return struct.unpack_from("<I", reply.data, 24 + body + 8)[0]


def names(reply, text):
    return text.encode("utf-16-le") in reply.data


class FeatureRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        cls.daemon.start()
        cls.daemon.wait_started()

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.process and cls.daemon.process.poll() is None:
            cls.daemon.stop()
        running_daemon.kill_leftovers()

    def client(self, uid=0):
        if uid == 0:
            client = self.daemon.client()
        else:
            address = daemon_client.socket_address(self.daemon.block().socket_name)
            client = scheduler_daemon_test.Adopted(
                scheduler_daemon_test.connect_as(uid, address))
        self.addCleanup(client.close)
        client.connection_check(component=CLI_ID, name="feature_test", timeout=WAIT)
        return client

    def flags(self, root, enabled, only=None):
        write(root, {"runtime.settings.features.%s.enabled" % flag: enabled
                     for _, flag, _, _ in SWITCHES if only in (None, flag)})

    def ask(self, client, request_type, value=None, handle=9):
        words = {} if value is None else {6: value}
        client.send(request_type, handle=handle, component=CLI_ID, words=words)
        return self.next_reply(client, handle)

    def next_reply(self, client, handle):
        while True:
            reply = client.receive(WAIT)
            if reply.handle == handle and reply.type != JSONRPC:
                return reply

    def assert_done(self, reply, reply_type, handle=9):
        self.assertEqual((reply.type, reply.handle, len(reply.data), reply.word(5)),
                         (reply_type, handle, 24, 0), reply)

    def test_each_switch_follows_its_flag_its_value_and_the_access_level(self):
        root, nobody = self.client(), self.client(NOBODY)
        for request_type, flag, setting, name in SWITCHES:
            with self.subTest(name):
                write(root, {setting: SENTINEL})
                self.flags(root, False, flag)
                # Not offered: success, and nothing is written.
                self.assert_done(self.ask(root, request_type, 1), request_type)
                self.assertEqual(read(root, setting)[setting], SENTINEL)
                self.flags(root, True, flag)
                self.assert_done(self.ask(root, request_type, 5), request_type)
                self.assertEqual(read(root, setting)[setting], 5)
                # A client of access level 0 may switch on, never off.
                self.assert_done(self.ask(nobody, request_type, 1), request_type)
                self.assertEqual(read(root, setting)[setting], 1)
                refused = self.ask(nobody, request_type, 0)
                self.assertEqual((refused.type, error_event(refused)),
                                 (request_type, SWITCH_OFF_FAILED))
                self.assertTrue(names(refused, name), refused.data)
                self.assertEqual(read(root, setting)[setting], 1)
                self.assert_done(self.ask(root, request_type, 0), request_type)
                self.assertEqual(read(root, setting)[setting], 0)

    def test_anti_phishing_follows_the_install_type(self):
        root = self.client()
        write(root, {ANTI_PHISHING: SENTINEL})
        for value in (1, 0):
            self.assert_done(self.ask(root, 33, value), 33)
            self.assertIn(read(root, ANTI_PHISHING)[ANTI_PHISHING], (SENTINEL, value))

    def test_short_and_malformed_requests(self):
        root = self.client()
        for request_type in (29, 36, ALL):
            reply = self.ask(root, request_type)
            self.assertEqual((reply.type, error_event(reply)), (request_type, REFUSED))
            self.assertTrue(names(reply, "ENABLE_FEATURE"))

    def test_all_features_in_order_stopping_at_the_first_failure(self):
        root, nobody = self.client(), self.client(NOBODY)
        self.flags(root, True)
        write(root, {"runtime.settings.features.web_protection.enabled": True,
                     "runtime.settings.features.email_protection.enabled": True})
        settings = [setting for _, _, setting, _ in SWITCHES]
        write(root, {path: SENTINEL for path in settings + ACTIONS})
        # The firewall's setting cannot be written under a plain value.
        write(root, {"plugins.firewall": 0})
        reply = self.ask(root, ALL, 0)
        self.assertEqual((reply.type, error_event(reply)), (ALL, SWITCH_OFF_FAILED))
        self.assertTrue(names(reply, "Firewall"), reply.data)
        values = read(root, *(settings + ACTIONS))
        for path in settings[:4]:
            self.assertEqual(values[path], 0, path)
        for path in ACTIONS:
            self.assertEqual(values[path], 1, path)
        for path in settings[5:]:
            self.assertEqual(values[path], SENTINEL, "untouched after the failure: " + path)
        self.assertNotIn("plugins.firewall.enabled", values)
        for profile in read(root, PROFILES)[PROFILES]:
            self.assertEqual(profile["settings"]["action_av"]["action"], 1)

        write(root, {"plugins.firewall": {}})
        self.assert_done(self.ask(root, ALL, 1), ALL)
        values = read(root, *(settings + ACTIONS))
        for path in settings:
            self.assertEqual(values[path], 1, path)
        for path in ACTIONS:
            self.assertEqual(values[path], 0, path)
        for profile in read(root, PROFILES)[PROFILES]:
            self.assertEqual(profile["settings"]["action_av"]["action"], 0)

        # Access level 0: the first switch refuses, nothing is written.
        refused = self.ask(nobody, ALL, 0)
        self.assertEqual((refused.type, error_event(refused)), (ALL, SWITCH_OFF_FAILED))
        self.assertTrue(names(refused, "Antivirus and antispyware protection"), refused.data)
        self.assertEqual(read(root, *settings), {path: 1 for path in settings})

    def test_restore_update_tasks_only_for_privileged_clients(self):
        root, nobody = self.client(), self.client(NOBODY)
        task = scheduler_daemon_test.task(5)
        task["action"]["action_type"] = 2
        write(root, {TASKS: [task]})
        refused = self.ask(nobody, RESTORE)
        self.assertEqual((refused.type, refused.handle, error_event(refused)),
                         (RESTORE, 9, RESTORE_FAILED))
        self.assertEqual(read(root, TASKS)[TASKS], [task])
        # Our engine's defaults hold no update task: the list stays.
        self.assert_done(self.ask(root, RESTORE), ALL)
        self.assertEqual(read(root, TASKS)[TASKS], [task])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
