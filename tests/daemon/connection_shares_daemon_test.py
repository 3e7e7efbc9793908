#!/usr/bin/python3
"""The scanner's connections under a local user that holds as many of them
as it can: that user keeps only its share, its further connections are
closed at once, and root clients and a restarted trov_scache still get in.

Usage: connection_shares_daemon_test.py --build-dir DIR [TEST...]"""

import os
import signal
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
NOBODY = 65534
CLI_ID = 0x2000101  # a kind any user may run
SYSCON_ID = 0x2000604
SCACHE_ID = 0x2000118
STATS = 107
SHARE = 16
FDS_PER_MESSAGE = 100
REFUSED = "CRQueue: Connection of uid %d closed, over its share of %d connections" % (NOBODY, SHARE)


class Adopted(daemon_client.Client):
    """A client over a socket connected elsewhere."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.fds = []


def connect_as(uid, address, count):
    """count sockets to address, connected one after the other by a child
    running as uid, so that the daemon sees that user as their peer."""
    parent, child = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgid(uid)
            os.setuid(uid)
            socks = []
            for _ in range(count):
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(address)
                socks.append(sock)
            for at in range(0, count, FDS_PER_MESSAGE):
                batch = socks[at:at + FDS_PER_MESSAGE]
                socket.send_fds(child, [b"s"], [s.fileno() for s in batch])
            status = 0
        finally:
            os._exit(status)
    child.close()
    fds = []
    while len(fds) < count:
        _, got, _, _ = socket.recv_fds(parent, 1, FDS_PER_MESSAGE)
        if not got:
            break
        fds.extend(got)
    _, status = os.waitpid(pid, 0)
    parent.close()
    if status != 0 or len(fds) != count:
        raise OSError("could not connect %d times as uid %d" % (count, uid))
    return [socket.socket(fileno=fd) for fd in fds]


def served(sock):
    """Whether the scanner answers a connection check on sock; False when
    it closed the connection."""
    try:
        Adopted(sock).connection_check(component=CLI_ID, name="cli", timeout=WAIT)
        return True
    except (EOFError, ConnectionError):
        return False


def scache_pids():
    """The running trov_scache processes."""
    pids = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                program = f.read().split(b"\0", 1)[0]
        except OSError:
            continue
        if os.path.basename(program) == b"trov_scache":
            pids.add(int(entry))
    return pids


class ConnectionShares(unittest.TestCase):
    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        # The configured user is root: nobody administers nothing here.
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, user="root")
        self.daemon.start()
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()
        self.address = daemon_client.socket_address(self.daemon.block().socket_name)

    def nobody(self, count):
        socks = connect_as(NOBODY, self.address, count)
        for sock in socks:
            self.addCleanup(sock.close)
        return socks

    def root_client(self, component, name):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=component, name=name, timeout=WAIT)
        return client

    def test_a_local_user_holding_connections_keeps_only_its_share(self):
        held = self.nobody(200)
        self.assertEqual([served(sock) for sock in held], [True] * SHARE + [False] * (200 - SHARE))
        self.assertEqual(self.daemon.syslog().count(REFUSED), 1, "reported once a minute")

        # Root clients are still let in and served, trov_scache after a restart too.
        self.root_client(CLI_ID, "cli")
        # trov_scache may still be on its way up on a loaded machine.
        (old,) = wait_for(scache_pids, "trov_scache running")
        os.kill(old, signal.SIGKILL)
        wait_for(lambda: scache_pids() - {old}, "trov_scache started again")
        # Connected after the old one died: the counters it gets are the new one's.
        console = self.root_client(SYSCON_ID, "syscon")
        self.assertEqual(console.wait_for(STATS, WAIT).word(3), SCACHE_ID)

        # Once the user lets its connections go, it gets its whole share again.
        for sock in held:
            sock.close()

        def whole_share_again():
            again = self.nobody(SHARE)
            if all(served(sock) for sock in again):
                return True
            for sock in again:
                sock.close()
            return False
        wait_for(whole_share_again, "the user's share given back")
        self.assertFalse(served(self.nobody(1)[0]))
        self.assertEqual(self.daemon.syslog().count(REFUSED), 1)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
