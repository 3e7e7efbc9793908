"""A management-agent simulator for tests, on the local IPC test client
(daemon_client): it identifies as "zalg2", "mdm", "mdm_listener" or "ctl",
sends command texts (message 4096) and requests 97 to 101, and records
every message 4096 and 98 it receives with its header words and text.

    agent = mgmt_agent.Agent.connect(daemon, "zalg2")       # or uid=65534
    agent.send_document(text)                               # 4096
    agent.register_listener()                               # 97
    agent.report_task(status, command, client_id, agent_uuid=None, error=0)  # 101
    got = agent.next_document(timeout)                      # a Received, logs skipped
    got.plist()                                             # read with plistlib

Message 4096 carries its text at the offset in word 6, message 98 at the
offset in word 8 (words 6 and 7: direction and peer)."""

import os
import plistlib
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
from sandboxed import wait_for  # noqa: E402

KINDS = {"zalg2": 0x2000700, "mdm": 0x2000606, "mdm_listener": 0x2000602, "ctl": 0x2000600,
         "cli": 0x2000101}
DOCUMENT = 4096
ECHO = 98
LISTENER = 97
STATUS = 99
ANNOUNCE = 100
TASK_STATUS = 101
TEXT_WORD = {DOCUMENT: 6, ECHO: 8}


class Received:
    """One message 4096 or 98 as it arrived."""

    def __init__(self, message):
        self.message = message
        self.type = message.type
        self.words = message.words[:9 if message.type == ECHO else 7]
        # An error reply carries an event record instead of a text; a
        # message without text ends where its text would start.
        offset = message.word(TEXT_WORD[message.type])
        self.text = None
        if message.word(5) == 0 and 0 < offset < len(message.data):
            self.text = message.string(TEXT_WORD[message.type])

    def word(self, index):
        return self.message.word(index)

    def plist(self):
        return plistlib.loads(self.text.encode())

    def is_log(self):
        """Whether this is a document of disk-log records (or its echo),
        which the daemon sends to "zalg2" whenever it logs."""
        if not self.text or not self.text.startswith("<?xml"):
            return False
        try:
            document = self.plist()
        except Exception:
            return False
        if not isinstance(document, dict) or "Results" in document:
            return False
        types = [a.get("AnnounceType") for a in document.get("Announces", [])]
        return bool(types) and all(kind == "Log" for kind in types)

    def __repr__(self):
        return "Received(%d, %r, %r)" % (self.type, self.words, self.text)


def connect_as(uid, address):
    """A socket to address connected by a child running as uid, so that the
    daemon sees that user as its peer."""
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


class Agent(daemon_client.Client):
    """One connection identified as a kind; records what it receives."""

    def __init__(self, sock, kind):
        self.sock = sock
        self.buffer = b""
        self.fds = []
        self.kind = kind
        self.component = KINDS[kind]
        self.received = []
        self.others = []
        # Messages that arrived before the connection check's answer.
        self.early = []

    @classmethod
    def connect(cls, daemon, kind, uid=0, timeout=60):
        address = daemon_client.socket_address(daemon.block().socket_name)
        if uid == 0:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(address)
        else:
            sock = connect_as(uid, address)
        agent = cls(sock, kind)
        agent.connection_check(component=agent.component, name=kind, timeout=timeout)
        return agent

    def connection_check(self, handle=1, component=0, name="daemon_client", timeout=10):
        """Sends the connection check and returns its answer, keeping what
        arrives before it: the daemon welcomes an agent from another thread,
        so its first documents may overtake the answer."""
        self.send(daemon_client.CONNECTION_CHECK, handle=handle, component=component, name=name)
        deadline = time.monotonic() + timeout
        while True:
            message = super().receive(max(deadline - time.monotonic(), 0))
            if message.type == daemon_client.CONNECTION_CHECK:
                return message
            self.early.append(message)

    def receive(self, timeout):
        if self.early:
            return self.early.pop(0)
        return super().receive(timeout)

    def send_document(self, text, handle=0):
        self.send(DOCUMENT, handle=handle, component=self.component,
                  strings={6: text} if text is not None else None,
                  words={6: 0} if text is None else None)

    def register_listener(self, handle=0):
        self.send(LISTENER, handle=handle, component=self.component)

    def status_request(self, client_id, handle=0):
        self.send(STATUS, handle=handle, component=self.component, words={6: client_id})

    def report_task(self, status, command, client_id, agent_uuid=None, error=0, handle=0):
        strings = {}
        if agent_uuid is not None:
            strings[7] = agent_uuid
        if command is not None:
            strings[8] = command
        self.send(TASK_STATUS, handle=handle, component=self.component,
                  words={6: status, 9: client_id, 10: error, 7: 0, 8: 0}, strings=strings)

    def next_message(self, timeout):
        """The next message; 4096 and 98 are also recorded."""
        message = self.receive(timeout)
        if message.type in TEXT_WORD:
            got = Received(message)
            self.received.append(got)
            return got
        self.others.append(message)
        return message

    def next_of(self, msg_type, timeout):
        """The next message of msg_type, recording what comes before it."""
        while True:
            got = self.next_message(timeout)
            if got.type == msg_type:
                return got

    def next_document(self, timeout):
        """The next message 4096 other than a disk-log document."""
        while True:
            got = self.next_of(DOCUMENT, timeout)
            if not got.is_log():
                return got

    def log_lines(self, until, timeout):
        """The lines of the "Log" announces received until one of them is
        until, without the record type our engine puts first."""
        lines = []
        while until not in lines:
            got = self.next_of(DOCUMENT, timeout)
            if got.is_log():
                lines += [line.split(" ", 2)[2] for a in got.plist()["Announces"]
                          for line in a["Data"].splitlines()]
        return lines

    def next_echo(self, timeout):
        """The next message 98 other than the echo of a disk-log document."""
        while True:
            got = self.next_of(ECHO, timeout)
            if not got.is_log():
                return got

    def peer_inode(self):
        """The inode of the daemon's end of this connection (from ss)."""
        own = os.fstat(self.sock.fileno()).st_ino
        listed = subprocess.run(["ss", "-x", "-H", "-a"], capture_output=True, text=True,
                                check=True).stdout
        for line in listed.splitlines():
            fields = line.split()
            if len(fields) >= 8 and fields[5] == str(own):
                return int(fields[7])
        raise LookupError("no peer of socket inode %d" % own)

    def close_seen(self, scanner_pid):
        """Closes the connection and waits until the daemon has closed its
        end, which it does after running the connection's close callbacks."""
        if self.sock.fileno() < 0:
            return
        peer = "socket:[%d]" % self.peer_inode()
        self.close()
        fds = "/proc/%d/fd" % scanner_pid

        def gone():
            for fd in os.listdir(fds):
                try:
                    if os.readlink(os.path.join(fds, fd)) == peer:
                        return False
                except OSError:
                    pass
            return True
        wait_for(gone, "the daemon's end of the connection closed")
