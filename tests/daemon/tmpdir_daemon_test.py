#!/usr/bin/python3
"""Whose TMPDIR each process of the real trov_daemon keeps, in the root
sandbox's daemon mode with "nobody" as the restricted user: the manager and
the scanner, which run as root, keep the TMPDIR they were started with,
also a folder of root's own that the restricted user cannot write, and the
program the scanner runs for root (the trov_pnx stand-in of request 64,
which sends back the TMPDIR it got) gets it across the scanner's start and
its own, though each runs with the restricted user's real ids in between;
trov_scache, which runs as the restricted user, gets that TMPDIR only when
it can make a file there.

Usage: tmpdir_daemon_test.py --build-dir DIR [TEST...]"""

import os
import pwd
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from settings_refusal_daemon_test import agent_pids  # noqa: E402
from settings_shape_daemon_test import environment  # noqa: E402

BUILD_DIR = None
NOBODY = pwd.getpwnam("nobody")
CLI_ID = 0x2000101
CLOUD_PROCESS_INFO = 64


def running_program(pid, name):
    """Whether pid has executed the program name (a child that has not yet
    still shows its parent's environment)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return name.encode() in f.read().split(b"\0")[0]
    except OSError:
        return False


class RootTmpdir(unittest.TestCase):
    # (name, the folder's mode, the variable the daemon is started with
    # naming it, whether the restricted user can use it); a program's start
    # copies ZORVS_TMPDIR into a missing TMPDIR.
    FOLDERS = [("root's own folder", 0o700, "TMPDIR", False),
               ("root's own folder as the checked one", 0o700, "ZORVS_TMPDIR", False),
               ("a folder every user may write", 0o1777, "TMPDIR", True)]

    def test_root_keeps_its_tmpdir_and_the_restricted_user_gets_only_one_it_can_use(self):
        for name, mode, variable, user_can in self.FOLDERS:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir="/run")
                self.addCleanup(shutil.rmtree, folder, True)
                os.chmod(folder, mode)
                daemon = running_daemon.RunningDaemon(BUILD_DIR)
                try:
                    daemon.install()
                    shutil.copy(install_tree.find_program(BUILD_DIR, "trov_pnx"),
                                os.path.join(install_tree.BIN, "trov_pnx"))
                    daemon.start(**{variable: folder})
                    daemon.wait_started()
                    self.check_processes(daemon, folder, variable, user_can)
                    self.assertEqual(self.tmpdir_of_roots_program(daemon), folder)
                    self.assertEqual(daemon.stop(), 0)
                finally:
                    running_daemon.kill_leftovers()

    def check_processes(self, daemon, folder, variable, user_can):
        expected = folder.encode()
        self.assertEqual(environment(daemon.manager_pid()).get(variable.encode()), expected)
        # The scanner's environment is the one the manager had when it
        # started it.
        self.assertEqual(environment(daemon.scanner_pid()).get(b"TMPDIR"), expected)
        agent = agent_pids()["scache"]
        wait_for(lambda: running_program(agent, "trov_scache"), "trov_scache's start")
        self.assertEqual(os.stat("/proc/%d" % agent).st_uid, NOBODY.pw_uid)
        agent_env = environment(agent)
        for variable in (b"TMPDIR", b"ZORVS_TMPDIR"):
            self.assertEqual(agent_env.get(variable), expected if user_can else None, variable)

    def tmpdir_of_roots_program(self, daemon):
        """The TMPDIR the program of root's request 64 got, as it reports it."""
        address = daemon_client.socket_address(daemon.block().socket_name).hex()
        with open(os.path.join(install_tree.BIN, "trov_pnx.conf"), "w") as f:
            f.write("socket=%s\ntext_of=TMPDIR\ncode=1\nstatus=0\n" % address)
        client = daemon.client()
        try:
            client.connection_check(component=CLI_ID, name="cli", timeout=running_daemon.WAIT)
            client.send(CLOUD_PROCESS_INFO, handle=1)
            reply = client.wait_for(CLOUD_PROCESS_INFO, running_daemon.WAIT)
        finally:
            client.close()
        length = reply.word(7)
        return reply.data[36:36 + length - 1].decode() if length else None


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
