#!/usr/bin/python3
"""The update requests and settings against the real daemon in the root
sandbox: a client of access level 0 is refused 6, 24, 77 and 78 with the
dispatcher's error reply; a change of "server_type" makes the daemon ask
itself for an update (its progress reaches the "ctl" clients) while a
change of the credentials does not.

Usage: update_requests_daemon_test.py --build-dir DIR [TEST...]"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import appliance_daemon_test  # noqa: E402
import daemon_client  # noqa: E402
import feature_daemon_test  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scheduler_daemon_test  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
CLI_ID = 0x2000101
CTL_ID = 0x2000600
NOBODY = 65534
PROGRESS = 5
REFUSED = 0x1510007B
QUIET_SECONDS = 3


class UpdateRequests(unittest.TestCase):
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

    def client(self, uid=0, component=CLI_ID):
        if uid == 0:
            client = self.daemon.client()
        else:
            address = daemon_client.socket_address(self.daemon.block().socket_name)
            client = scheduler_daemon_test.Adopted(
                scheduler_daemon_test.connect_as(uid, address))
        self.addCleanup(client.close)
        client.connection_check(component=component, name="update_test", timeout=WAIT)
        return client

    def test_level_0_is_refused_cancel_clear_rollback_and_resume(self):
        nobody = self.client(NOBODY)
        for request_type in (6, 24, 77, 78):
            with self.subTest(request_type):
                nobody.send(request_type, handle=9, component=CLI_ID, words={6: 0, 7: 0})
                while True:
                    reply = nobody.receive(WAIT)
                    if reply.handle == 9:
                        break
                self.assertEqual((reply.type, appliance_daemon_test.error_event(reply)),
                                 (request_type, REFUSED), reply)

    def progress_within(self, ctl, seconds):
        """Progress messages the "ctl" client gets within seconds."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                message = ctl.receive(max(0.1, deadline - time.monotonic()))
            except (TimeoutError, OSError):
                break
            if message.type == PROGRESS:
                got.append(message)
        return got

    def test_a_server_type_change_asks_for_an_update_a_credentials_change_does_not(self):
        root = self.client()
        ctl = self.client(component=CTL_ID)
        feature_daemon_test.write(
            root, {"daemon.settings.update.server.credentials.username": "someone"})
        self.assertEqual(self.progress_within(ctl, QUIET_SECONDS), [])
        feature_daemon_test.write(root, {"daemon.settings.update.server_type": 1})
        ended = self.progress_within(ctl, WAIT)
        self.assertTrue(ended, "no update ran")
        # The run's end: finished, failed or stopped.
        self.assertIn(ended[0].word(6), (1, 2, 5), ended[0])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    feature_daemon_test.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
