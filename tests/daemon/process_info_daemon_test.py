#!/usr/bin/python3
"""The cloud-information and running-process requests of the build tree's
trov_daemon in the root sandbox's daemon mode: CLOUDINFO answered by our
scanner module with its text list sent back, and the running-process report
of the trov_pnx stand-in (installed in the tree's bin directory) sent to
every client that asked during one run, the empty report after a failing or
hung run, and deliveries from anyone but the running program refused.

Usage: process_info_daemon_test.py --build-dir DIR [TEST...]"""

import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
CLI_ID = 0x2000101
PNX_ID = 0x2000A00
RUNNING_PROCESSES = 63
CLOUD_PROCESS_INFO = 64
CLOUDINFO = 65
NO_REPORT = 50001
ANSWER = b"no cloud reputation data\0"
CONF = os.path.join(install_tree.BIN, "trov_pnx.conf")
# The daemon's time limit for the program, shortened for the hung run.
TIME_LIMIT = 8


def programs_running():
    """Pids of trov_pnx processes."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() == "trov_pnx":
                    found.append(int(pid))
        except OSError:
            pass
    return found


class ProcessInfo(unittest.TestCase):
    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.daemon.install()
        shutil.copy(install_tree.find_program(BUILD_DIR, "trov_pnx"),
                    os.path.join(install_tree.BIN, "trov_pnx"))
        self.daemon.start(TROV_PNX_TIME_LIMIT=str(TIME_LIMIT))
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()
        self.address = self.daemon.block().socket_name

    def client(self, component=CLI_ID):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=component, name="cli", timeout=WAIT)
        return client

    def standin(self, **conf):
        conf.setdefault("socket", daemon_client.socket_address(self.address).hex())
        with open(CONF, "w") as f:
            f.writelines("%s=%s\n" % item for item in conf.items())

    def report(self, client):
        """(length, code, text or None) of a report message, its layout checked."""
        reply = client.wait_for(CLOUD_PROCESS_INFO, WAIT)
        length, code = reply.word(7), reply.word(8)
        self.assertEqual(reply.words[:7], [36 + length, CLOUD_PROCESS_INFO, 0, 0, 0, 0, 36])
        self.assertEqual(len(reply.data), 36 + length)
        text = reply.data[36:-1].decode() if length else None
        return length, code, text

    def test_cloud_information_sends_the_answer_and_the_list(self):
        client = self.client()
        texts = b"first\0second"
        client.send(CLOUDINFO, handle=7, strings={6: texts}, words={7: len(texts) + 1})
        reply = client.wait_for(CLOUDINFO, WAIT)
        n = len(texts) + 1
        self.assertEqual(reply.words[:6], [44 + len(ANSWER) + n, CLOUDINFO, 7, 0, 0, 0])
        self.assertEqual(reply.words[7], len(ANSWER))
        self.assertEqual(reply.words[9:11], [n, 0])
        self.assertEqual(reply.data[reply.words[6]:reply.words[6] + len(ANSWER)], ANSWER)
        self.assertEqual(reply.data[reply.words[8]:reply.words[8] + n], texts + b"\0")

        client.send(CLOUDINFO, handle=8, strings={6: b"ab"}, words={7: 50})
        reply = client.wait_for(CLOUDINFO, WAIT)
        self.assertEqual(reply.words[:3], [len(reply.data), CLOUDINFO, 8])
        self.assertNotEqual(reply.word(5), 0, "an error reply")
        reason = "CLOUDINFO - bad size"
        self.assertTrue(reason.encode() in reply.data or reason.encode("utf-16-le") in reply.data)

    def test_clients_asking_during_one_run_share_its_report(self):
        first, second = self.client(), self.client()
        self.standin(text="processes: 3", code=17, status=0, delay=1)
        first.send(CLOUD_PROCESS_INFO, handle=1)
        time.sleep(0.5)
        second.send(CLOUD_PROCESS_INFO, handle=2)
        for client in (first, second):
            self.assertEqual(self.report(client), (13, 17, "processes: 3"))
        # The report is gone once sent: a later request runs the program again.
        self.standin(text="processes: 4", code=18, status=0)
        first.send(CLOUD_PROCESS_INFO, handle=3)
        self.assertEqual(self.report(first), (13, 18, "processes: 4"))

    def test_a_failing_or_hung_program_gives_the_empty_report(self):
        client = self.client()
        for what, conf in (("exit status 3", dict(text="x", code=1, status=3)),
                           ("hung", dict(hang=1))):
            with self.subTest(what):
                self.standin(**conf)
                client.send(CLOUD_PROCESS_INFO, handle=4)
                self.assertEqual(self.report(client), (0, NO_REPORT, None))
                # The hung one was ended, not left behind.
                self.assertEqual(programs_running(), [])

    def test_only_the_running_program_delivers(self):
        asking = self.client()
        pretender = self.client(component=PNX_ID)
        plain = self.client()
        self.standin(text="the real one", code=5, status=0, delay=1)
        asking.send(CLOUD_PROCESS_INFO, handle=1)
        time.sleep(0.5)
        fake = {7: len("fake") + 1, 8: 9}
        pretender.send(RUNNING_PROCESSES, handle=6, words=fake, strings={6: b"fake"})
        reply = pretender.wait_for(RUNNING_PROCESSES, WAIT)
        self.assertEqual(reply.words[:7], [28, RUNNING_PROCESSES, 6, 0, 0, 0, 1])
        plain.send(RUNNING_PROCESSES, handle=7, words=fake, strings={6: b"fake"})
        reply = plain.wait_for(RUNNING_PROCESSES, WAIT)
        self.assertNotEqual(reply.word(5), 0, "an error reply")
        self.assertEqual(self.report(asking), (13, 5, "the real one"))


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
