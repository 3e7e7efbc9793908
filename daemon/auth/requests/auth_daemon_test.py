#!/usr/bin/python3
"""Log-in and log-out requests of the real daemon in the root sandbox's
daemon mode: clients running as unprivileged accounts authenticate through
PAM with a service whose users and passwords come from the PAM wrapper's
matrix module, the lock-out after repeated failures, and the access-level
message sent when the privilege lists change.

Usage: TROV_TEST_PAM_MODULE=PATH auth_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "daemon"))
import daemon_client  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
TEST_MODULE = os.environ.get("TROV_TEST_PAM_MODULE", "")
MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so"
WAIT = running_daemon.WAIT
GUI_ID = 0x200010F
AUTHUSER = 82
LOGOUT = 83
REFUSED = 84
ACCESS_LEVEL = 116
JSONRPC = 2048
VALUES_SET = 2
NOBODY = 65534
DAEMON_UID = 1
SERVICE = "trovmatrix"
PASSDB = "/etc/trov-test-passdb"
RECORD = "/tmp/trov-pam-calls"
UNIX_SERVICE = "trovunix"
ADMIN = "trovadm"
ADMIN_PASSWORD = "an admin's pw"


class Adopted(daemon_client.Client):
    """A client over a socket connected elsewhere."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.fds = []


def connect_as(uid, address):
    """A socket to address connected by a child running as uid."""
    parent, child = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgid(uid)
            os.setuid(uid)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(address)
            socket.send_fds(child, [b"s"], [sock.fileno()])
            status = 0
        finally:
            os._exit(status)
    child.close()
    _, status = os.waitpid(pid, 0)
    _, fds, _, _ = socket.recv_fds(parent, 1, 1)
    parent.close()
    if status != 0 or not fds:
        raise OSError("could not connect as uid %d" % uid)
    return socket.socket(fileno=fds[0])


def pam_calls():
    """How many times PAM ran the service's authentication."""
    if not os.path.exists(RECORD):
        return 0
    with open(RECORD) as f:
        return len(f.read().splitlines())


class Clients:
    """Starting the daemon with a PAM service, and its clients."""

    def start(self, service, privileged_users):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, settings={
            "daemon.settings.security.pam.module": service,
            "daemon.settings.security.pam.generate_module": False,
            "daemon.settings.security.privileges.users": privileged_users,
            "daemon.settings.security.privileges.groups": []})
        self.daemon.start()
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()
        self.address = daemon_client.socket_address(self.daemon.block().socket_name)

    def gui(self, uid, level=0):
        """A graphical client running as uid, after its first access level."""
        client = Adopted(connect_as(uid, self.address))
        self.addCleanup(client.close)
        client.send(1, handle=1, component=GUI_ID, name="gui")
        self.assertEqual(client.wait_for(ACCESS_LEVEL, WAIT).word(6), level)
        return client

    def log_in(self, client, user, password, handle=5):
        strings = {}
        if user is not None:
            strings[6] = user
        if password is not None:
            strings[7] = password
        client.send(AUTHUSER, handle=handle, words={6: 0, 7: 0}, strings=strings)
        while True:
            reply = client.receive(WAIT)
            if reply.type in (REFUSED, ACCESS_LEVEL) and reply.handle == handle:
                return reply

    def log_out(self, client, handle=6):
        client.send(LOGOUT, handle=handle)
        reply = client.wait_for(ACCESS_LEVEL, WAIT)
        self.assertEqual(reply.handle, handle)
        return reply.word(6)


class Authentication(Clients, unittest.TestCase):
    def setUp(self):
        with open(PASSDB, "w") as f:
            f.write("root:root-pw:%s\n" % SERVICE)
        # The test module only counts the calls; the matrix module decides.
        with open("/etc/pam.d/" + SERVICE, "w") as f:
            f.write("auth optional %s styles=4 record=%s\n" % (TEST_MODULE, RECORD))
            f.write("auth required %s passdb=%s\n" % (MATRIX, PASSDB))
            f.write("account required %s passdb=%s\n" % (MATRIX, PASSDB))
        if os.path.exists(RECORD):
            os.unlink(RECORD)
        self.start(SERVICE, [])

    def test_log_in_refusals_and_log_out(self):
        nobody = self.gui(NOBODY)
        refused = [("root", "wrong"), ("ghost", "root-pw"), ("root", ""), ("", "root-pw"),
                   ("root", None), (None, "root-pw")]
        for user, password in refused:
            reply = self.log_in(nobody, user, password)
            self.assertEqual((reply.type, len(reply.data)), (REFUSED, 24), (user, password))
        # Only the first two reached PAM: empty and missing texts never do.
        self.assertEqual(pam_calls(), 2)
        self.assertEqual(self.log_out(nobody), 0)
        reply = self.log_in(nobody, "root", "root-pw")
        self.assertEqual((reply.type, reply.word(6)), (ACCESS_LEVEL, 3))
        # A failure keeps the level reached.
        self.assertEqual(self.log_in(nobody, "root", "wrong").type, REFUSED)
        self.assertEqual(self.log_out(nobody), 0)
        # A short request is answered with an error reply.
        nobody.send(AUTHUSER, handle=9)
        reply = nobody.wait_for(AUTHUSER, WAIT)
        self.assertEqual(reply.handle, 9)
        self.assertNotEqual(reply.word(5), 0)

    def test_three_failures_lock_one_account_out(self):
        nobody = self.gui(NOBODY)
        for _ in range(3):
            self.assertEqual(self.log_in(nobody, "root", "wrong").type, REFUSED)
        self.assertEqual(pam_calls(), 3)
        self.assertEqual(self.log_in(nobody, "root", "root-pw").type, REFUSED)
        self.assertEqual(pam_calls(), 3, "the locked-out check did not reach PAM")
        other = self.gui(DAEMON_UID)
        reply = self.log_in(other, "root", "root-pw")
        self.assertEqual((reply.type, reply.word(6)), (ACCESS_LEVEL, 3))
        self.assertEqual(pam_calls(), 4)

    def test_destroy_pam_module_removes_the_generated_service(self):
        generated = "/etc/pam.d/trov"
        with open(generated, "w") as f:
            f.write("auth required pam_unix.so\n")
        for _ in range(2):
            done = subprocess.run([self.daemon.tree.daemon, "--destroy-pam-module"],
                                  capture_output=True, timeout=WAIT)
            self.assertEqual(done.returncode, 0)
            self.assertFalse(os.path.exists(generated))

    def test_privilege_change_tells_the_clients_whose_level_moved(self):
        nobody = self.gui(NOBODY)
        other = self.gui(DAEMON_UID)
        root = self.gui(0, level=1)
        request = {"method": "_CE.rpc_api.screen_values_set", "id": 7,
                   "params": {"values": {"daemon.settings.security.privileges.users": ["nobody"]},
                              "major": 65538, "minor": 327680, "product": "trov_linux"}}
        root.send(JSONRPC, handle=7, words={6: VALUES_SET}, strings={7: json.dumps(request)})
        reply = root.wait_for(JSONRPC, WAIT)
        self.assertEqual(reply.word(5), 0)
        changed = nobody.wait_for(ACCESS_LEVEL, WAIT)
        self.assertEqual((changed.handle, changed.word(6)), (0, 1))
        # Nothing for the clients whose level stayed.
        for client in (other, root):
            with self.assertRaises(TimeoutError):
                client.wait_for(ACCESS_LEVEL, 1)


class SystemAccounts(Clients, unittest.TestCase):
    """A system account's password checked by pam_unix over the shadow file,
    which only root reads: the scanner's effective user."""

    def setUp(self):
        subprocess.run(["useradd", "--system", "--no-create-home", ADMIN], check=True)
        subprocess.run(["chpasswd"], input="%s:%s\n" % (ADMIN, ADMIN_PASSWORD), text=True,
                       check=True)
        with open("/etc/pam.d/" + UNIX_SERVICE, "w") as f:
            f.write("auth required pam_unix.so\n")
            f.write("account required pam_unix.so\n")
        self.start(UNIX_SERVICE, [ADMIN])

    def test_log_in_with_the_accounts_password_and_the_lock_out(self):
        nobody = self.gui(NOBODY)
        reply = self.log_in(nobody, ADMIN, ADMIN_PASSWORD)
        self.assertEqual((reply.type, reply.word(6)), (ACCESS_LEVEL, 3))
        self.assertEqual(self.log_out(nobody), 0)
        for _ in range(3):
            self.assertEqual(self.log_in(nobody, ADMIN, "wrong").type, REFUSED)
        self.assertEqual(self.log_in(nobody, ADMIN, ADMIN_PASSWORD).type, REFUSED,
                         "locked out after three failures")
        other = self.gui(DAEMON_UID)
        reply = self.log_in(other, ADMIN, ADMIN_PASSWORD)
        self.assertEqual((reply.type, reply.word(6)), (ACCESS_LEVEL, 3))


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
