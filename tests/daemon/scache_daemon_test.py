#!/usr/bin/python3
"""trov_scache under the real daemon in the root sandbox's daemon mode: its
counters relayed to a system console, its settings pushed on a change, and
what a client without privileges may see and do with those settings.

Usage: scache_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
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
SYSCON_ID = 0x2000604
SCACHE_ID = 0x2000118
CLI_ID = 0x2000101  # a kind any user may run
STATS = 107
JSONRPC = 2048
VALUES_GET = 0
VALUES_SET = 2
NOBODY = 65534
PORT = running_daemon.SCACHE_SETTINGS["port"]
KEY = running_daemon.SCACHE_SETTINGS["hmac_key"]


class Adopted(daemon_client.Client):
    """A client over a socket connected elsewhere."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.fds = []


def descriptor_as(uid, make, what, groups=None):
    """The descriptor that make() returns in a child running as uid, with
    exactly groups as its supplementary groups when they are given."""
    parent, child = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            if groups is not None:
                os.setgroups(groups)
            os.setgid(uid)
            os.setuid(uid)
            socket.send_fds(child, [b"s"], [make()])
            status = 0
        finally:
            os._exit(status)
    child.close()
    _, status = os.waitpid(pid, 0)
    _, fds, _, _ = socket.recv_fds(parent, 1, 1)
    parent.close()
    if status != 0 or not fds:
        raise OSError("could not %s as uid %d" % (what, uid))
    return fds[0]


def connect_as(uid, address, groups=None):
    """A socket to address connected by a child running as uid (and groups,
    when given), so that the daemon sees that user as its peer."""
    def connect():
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(address)
        return sock.detach()
    return socket.socket(fileno=descriptor_as(uid, connect, "connect", groups))


def client_as(daemon, uid):
    """A client of daemon's scanner socket whose peer is uid: root's own
    connection, or one a child running as uid connected."""
    if uid == 0:
        return daemon.client()
    address = daemon_client.socket_address(daemon.block().socket_name)
    return Adopted(connect_as(uid, address))


def rpc(client, method_class, method, params, cookie=7):
    """One JSON-RPC call: (the reply message, its decoded text or None)."""
    request = {"method": method, "id": cookie,
               "params": dict(params, major=65538, minor=327680, product="trov_linux")}
    client.send(JSONRPC, handle=cookie,
                words={6: method_class}, strings={7: json.dumps(request)})
    reply = client.wait_for(JSONRPC, WAIT)
    text = reply.string(7) if reply.word(5) == 0 else None
    return reply, json.loads(text) if text else None


def values_get(client, path):
    return rpc(client, VALUES_GET, "_CE.rpc_api.screen_values_get", {"paths": [path]})


def values_set(client, values):
    return rpc(client, VALUES_SET, "_CE.rpc_api.screen_values_set", {"values": values})


def udp_ports(pid):
    """The UDP ports pid's sockets are bound to."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[9] in inodes:
                ports.add(int(fields[1].split(":")[1], 16))
    return ports


def scache_pid():
    for line in reversed(running_daemon.launch_lines()):
        if line.startswith("starting agent scache pid "):
            return int(line.rsplit(" ", 1)[1])
    return None


class ScacheUnderTheDaemon(unittest.TestCase):
    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.daemon.start()
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()
        self.scache = scache_pid()
        wait_for(lambda: PORT in udp_ports(self.scache), "trov_scache on its port")

    def console(self):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=SYSCON_ID, name="syscon", timeout=WAIT)
        return client

    def test_console_gets_the_counters_and_a_bad_datagram_counts(self):
        console = self.console()
        stats = [console.wait_for(STATS, WAIT) for _ in range(3)]
        for message in stats:
            self.assertEqual(len(message.data), 36)
            self.assertEqual(message.word(3), SCACHE_ID)
            self.assertEqual(message.word(5), 0)
        invalid = stats[-1].word(8)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.sendto(b"\x00\x01\x02", ("127.0.0.1", PORT))
        wait_for(lambda: console.wait_for(STATS, WAIT).word(8) == invalid + 1,
                 "the invalid datagram in the relayed counters")

    def test_privileged_port_change_reaches_trov_scache(self):
        root = self.console()
        new_port = PORT + 1
        reply, answer = values_set(root, {"plugins.scache.port": new_port})
        self.assertEqual(reply.word(5), 0)
        self.assertIsNone(answer["error"], answer)
        wait_for(lambda: udp_ports(self.scache) == {new_port}, "trov_scache on the new port")
        self.assertEqual(scache_pid(), self.scache, "the port changes without a restart")
        _, answer = values_get(root, "plugins.scache")
        self.assertEqual(answer["result"]["plugins.scache"]["port"], new_port)

    def test_unprivileged_client_reads_masked_and_cannot_write(self):
        address = daemon_client.socket_address(self.daemon.block().socket_name)
        nobody = Adopted(connect_as(NOBODY, address))
        self.addCleanup(nobody.close)
        nobody.connection_check(component=CLI_ID, name="cli", timeout=WAIT)

        reply, answer = values_get(nobody, "plugins.scache")
        self.assertEqual(reply.word(5), 0)
        record = answer["result"]["plugins.scache"]
        self.assertEqual(record["port"], PORT)
        self.assertNotEqual(record["hmac_key"], KEY)
        self.assertNotIn(KEY, reply.data.decode(errors="replace"))

        reply, answer = values_set(nobody, {"plugins.scache.port": PORT + 2})
        self.assertNotEqual(reply.word(5), 0, "the write is refused")
        self.assertIsNone(answer)
        _, answer = values_get(self.console(), "plugins.scache")
        self.assertEqual(answer["result"]["plugins.scache"]["port"], PORT)
        self.assertEqual(answer["result"]["plugins.scache"]["hmac_key"], KEY)
        self.assertEqual(udp_ports(self.scache), {PORT})


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
