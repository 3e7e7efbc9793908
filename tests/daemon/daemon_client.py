#!/usr/bin/python3
"""A local client of the daemon's scanner for tests, independent of the
system's own client code: it reads the discovery block, connects to the
socket the block names and exchanges framed messages.

Discovery block: 512 bytes of System V shared memory under the key
ftok(daemon program path, 50): the socket name at 0 (256 bytes; a first
byte NUL marks an abstract name), the u64 protocol version at 256, a
reserved u32 at 264, the language text at 268 (64 bytes), the scanner's
process id as an i64 at 332 and the pool name at 340 (64 bytes).

Messages: a header of little-endian u32 words (0 total size, 1 type with
bit 0x100000 when a descriptor travels with the message, 2 the requester's
handle, 3 the sender's component id, 4 the offset of the sender's name,
5 the offset of an error payload, further words per type), then the
payload; texts are NUL-terminated and found by their offsets.

As a module: read_block(), Client. As a command:
  daemon_client.py block DAEMON_PATH   prints the block as JSON
  daemon_client.py check DAEMON_PATH   connects and runs the connection check
"""

import argparse
import ctypes
import json
import os
import socket
import struct
import sys
import time

BLOCK_SIZE = 512
DISCOVERY_PROJECT = 50
PROTOCOL_VERSION = 0x10205
NAME_FIELD = 256
SUN_PATH = 108
HEADER_WORDS = 6
FD_FLAG = 0x100000
CONNECTION_CHECK = 1

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.argtypes = [ctypes.c_void_p]
SHM_RDONLY = 0o10000


def _os_error(what):
    err = ctypes.get_errno()
    return OSError(err, "%s: %s" % (what, os.strerror(err)))


def _text(raw):
    return raw.split(b"\0", 1)[0].decode(errors="replace")


def block_key(daemon_path):
    key = _libc.ftok(daemon_path.encode(), DISCOVERY_PROJECT)
    if key == -1:
        raise _os_error("ftok " + daemon_path)
    return key


def segment_status(key):
    """The kernel's account of the segment under key: a dict with shmid,
    mode, size, cpid, cuid, uid; None when there is none."""
    with open("/proc/sysvipc/shm") as f:
        columns = f.readline().split()
        for line in f:
            row = dict(zip(columns, line.split()))
            if int(row["key"]) & 0xFFFFFFFF == key & 0xFFFFFFFF:
                return {"shmid": int(row["shmid"]), "mode": int(row["perms"], 8) & 0o777,
                        "size": int(row["size"]), "cpid": int(row["cpid"]),
                        "cuid": int(row["cuid"]), "uid": int(row["uid"])}
    return None


class Block:
    """One reading of the discovery block and of its segment's status."""

    def __init__(self, status, data):
        self.status = status
        self.data = data
        self.socket_name = data[0:NAME_FIELD]
        self.version, self.reserved = struct.unpack_from("<QI", data, 256)
        self.language = _text(data[268:332])
        self.pid = struct.unpack_from("<q", data, 332)[0]
        self.pool_name = _text(data[340:404])

    @property
    def abstract(self):
        return self.socket_name[0] == 0

    @property
    def printable_name(self):
        return _text(self.socket_name[1:] if self.abstract else self.socket_name)

    def as_dict(self):
        return {"segment": self.status, "abstract": self.abstract,
                "socket_name": self.printable_name, "version": self.version,
                "reserved": self.reserved, "language": self.language, "pid": self.pid,
                "pool_name": self.pool_name}


def read_block(daemon_path):
    """The block under daemon_path's key, or None when there is none."""
    key = block_key(daemon_path)
    status = segment_status(key)
    if status is None:
        return None
    at = _libc.shmat(status["shmid"], None, SHM_RDONLY)
    if at in (None, ctypes.c_void_p(-1).value):
        raise _os_error("shmat")
    try:
        data = ctypes.string_at(at, min(status["size"], BLOCK_SIZE))
    finally:
        _libc.shmdt(ctypes.c_void_p(at))
    return Block(status, data.ljust(BLOCK_SIZE, b"\0"))


def socket_address(name):
    """The address to connect to for a block's name field: an abstract name
    with all 108 bytes of the path field (address length 110), a file-system
    path up to its NUL."""
    if name[0] == 0:
        return bytes(name[:SUN_PATH]).ljust(SUN_PATH, b"\0")
    return bytes(name).split(b"\0", 1)[0]


def frame(msg_type, handle=0, component=0, name=None, words=None, strings=None, error=None,
          with_fd=False):
    """A message: words maps header word indexes (6 and up) to values,
    strings maps word indexes to texts placed in the payload."""
    words = dict(words or {})
    strings = dict(strings or {})
    if name is not None:
        strings[4] = name
    count = max([HEADER_WORDS - 1] + list(words) + list(strings)) + 1
    header = [0] * count
    header[1] = msg_type | (FD_FLAG if with_fd else 0)
    header[2] = handle
    header[3] = component
    for index, value in words.items():
        header[index] = value
    payload = b""
    for index, text in sorted(strings.items()):
        header[index] = count * 4 + len(payload)
        payload += (text.encode() if isinstance(text, str) else text) + b"\0"
    if error is not None:
        header[5] = count * 4 + len(payload)
        payload += error
    header[0] = count * 4 + len(payload)
    return struct.pack("<%dI" % count, *header) + payload


class Message:
    def __init__(self, data, fd):
        self.data = data
        self.fd = fd
        count = len(data) // 4
        self.words = list(struct.unpack_from("<%dI" % count, data))
        self.type = self.words[1] & ~FD_FLAG
        self.handle = self.words[2]

    def word(self, index):
        return self.words[index] if index < len(self.words) else 0

    def string(self, index):
        """The text at the offset in word index; None for offset 0."""
        offset = self.word(index)
        if offset == 0:
            return None
        if offset >= len(self.data):
            raise ValueError("offset %d beyond a message of %d bytes" % (offset, len(self.data)))
        return _text(self.data[offset:])

    def __repr__(self):
        return "Message(type=%d, handle=%d, size=%d)" % (self.type, self.handle, len(self.data))


class Client:
    """One connection to the scanner's socket."""

    def __init__(self, name):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_address(name))
        self.buffer = b""
        self.fds = []

    @classmethod
    def from_block(cls, daemon_path):
        block = read_block(daemon_path)
        if block is None:
            raise ConnectionRefusedError("no discovery block under " + daemon_path)
        return cls(block.socket_name)

    def close(self):
        self.sock.close()
        for fd in self.fds:
            os.close(fd)
        self.fds = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def peer_credentials(self):
        """(pid, uid, gid) of the process at the other end."""
        raw = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
        return struct.unpack("3i", raw)

    def send(self, msg_type, fd=None, **fields):
        data = frame(msg_type, with_fd=fd is not None, **fields)
        if fd is None:
            self.sock.sendall(data)
        else:
            socket.send_fds(self.sock, [data], [fd])

    def receive(self, timeout):
        """The next whole message; TimeoutError after timeout seconds,
        EOFError when the peer closed."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 4:
                size = struct.unpack_from("<I", self.buffer)[0]
                if size < HEADER_WORDS * 4:
                    raise ValueError("a message of %d bytes" % size)
                if len(self.buffer) >= size:
                    data, self.buffer = self.buffer[:size], self.buffer[size:]
                    fd = -1
                    if struct.unpack_from("<I", data, 4)[0] & FD_FLAG and self.fds:
                        fd = self.fds.pop(0)
                    return Message(data, fd)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no whole message within %s s" % timeout)
            self.sock.settimeout(left)
            try:
                chunk, fds, _, _ = socket.recv_fds(self.sock, 65536, 16)
            except socket.timeout:
                raise TimeoutError("no whole message within %s s" % timeout) from None
            if not chunk:
                raise EOFError("the daemon closed the connection")
            self.buffer += chunk
            self.fds.extend(fds)

    def wait_for(self, msg_type, timeout):
        """The first message of msg_type arriving within timeout seconds;
        messages of other types before it are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            message = self.receive(max(deadline - time.monotonic(), 0))
            if message.type == msg_type:
                return message
            if message.fd >= 0:
                os.close(message.fd)

    def connection_check(self, handle=1, component=0, name="daemon_client", timeout=10):
        """Sends the connection check and returns its answer."""
        self.send(CONNECTION_CHECK, handle=handle, component=component, name=name)
        return self.wait_for(CONNECTION_CHECK, timeout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=("block", "check"))
    parser.add_argument("daemon_path")
    args = parser.parse_args()
    if args.command == "block":
        block = read_block(args.daemon_path)
        if block is None:
            sys.exit("no discovery block under " + args.daemon_path)
        print(json.dumps(block.as_dict(), indent=1, sort_keys=True))
        return
    with Client.from_block(args.daemon_path) as client:
        reply = client.connection_check()
        print("answered: handle %d" % reply.handle)


if __name__ == "__main__":
    main()
