#!/usr/bin/python3
"""An independent session peer in clear, from the wire format alone.

  session_peer.py client PORT   requests against a serving loop
  session_peer.py server        serves one connection; prints its port

Both modes start with basic headers and switch to extended headers with
zlib bodies after command 3 (capability words) has been answered. Exit
status 0 when every check held.
"""
import socket
import struct
import sys
import zlib

MARKER = b"\xab\xcd"
ECHO, CAPS = 1, 3
EXTENDED = 4


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError("stream ended")
        data += piece
    return data


def wait_marker(conn):
    previous = None
    while True:
        byte = recv_exact(conn, 1)
        if previous == 0xAB and byte[0] == 0xCD:
            return
        previous = byte[0]


def pack_body(data, extended):
    if extended and len(data) > 20:
        packed = zlib.compress(data)
        if len(packed) < len(data):
            return packed, 1
    return data, 0


def read_body(conn, data_length, wire_length, flags):
    body = recv_exact(conn, wire_length)
    if flags & 1:
        body = zlib.decompress(body)
    if len(body) != data_length:
        raise ValueError("body length %d, announced %d" % (len(body), data_length))
    return body


def request(conn, command, data, capacity, extended):
    body, flags = pack_body(data, extended)
    if extended:
        header = struct.pack("<HIIII", command, len(data), capacity, len(body), flags)
    else:
        header = struct.pack("<HII", command, len(data), capacity)
    conn.sendall(MARKER + header + body)
    wait_marker(conn)
    if extended:
        status, length, wire, rflags, echoed = struct.unpack("<hIIIH", recv_exact(conn, 16))
        if echoed != command:
            raise ValueError("reply echoes command %d" % echoed)
        return status, read_body(conn, length, wire, rflags), rflags
    status, length = struct.unpack("<hI", recv_exact(conn, 6))
    return status, recv_exact(conn, length), 0


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def run_client(port):
    conn = socket.create_connection(("127.0.0.1", port))
    conn.sendall(b"\x00\xab\x17")  # garbage before the first marker
    for extended in (False, True):
        for size in (5, 20, 21, 3000):
            data = bytes(b"pattern-" * 400)[:size]
            status, reply, flags = request(conn, ECHO, data, 8192, extended)
            check(status == 0 and reply == data, "echo of %d bytes" % size)
            check(flags == (1 if extended and size > 20 else 0),
                  "reply compression flag %d for %d bytes" % (flags, size))
        if not extended:
            status, reply, _ = request(conn, CAPS, struct.pack("<II", 1 | EXTENDED, 0), 8, False)
            check(status == 0 and struct.unpack("<II", reply)[0] & EXTENDED, "capabilities")
    status, reply, _ = request(conn, 2, struct.pack("<I", 70000), 16, True)
    check(status == 4464 and reply == b"", "status cut to 16 bits, got %d" % status)
    conn.close()


def serve(conn):
    extended = False
    while True:
        try:
            wait_marker(conn)
        except EOFError:
            return
        if extended:
            command, length, capacity, wire, flags = struct.unpack("<HIIII", recv_exact(conn, 18))
            data = read_body(conn, length, wire, flags)
        else:
            command, length, capacity = struct.unpack("<HII", recv_exact(conn, 10))
            data = recv_exact(conn, length)
        status, reply, switch = 0, data, False
        if command == CAPS:
            reply, switch = struct.pack("<II", 1 | EXTENDED, 0), True
        elif command != ECHO:
            status, reply = 7, b""
        body, rflags = pack_body(reply, extended)
        if extended:
            header = struct.pack("<hIIIH", status, len(reply), len(body), rflags, command)
        else:
            header = struct.pack("<hI", status, len(reply))
        conn.sendall(b"\x55" + MARKER + header + body)  # a stray byte first
        extended = extended or switch


def run_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(30)
    conn, _ = listener.accept()
    conn.settimeout(30)
    serve(conn)


def main():
    try:
        if sys.argv[1] == "client":
            run_client(int(sys.argv[2]))
        else:
            run_server()
    except (AssertionError, ValueError, EOFError, OSError, zlib.error) as failure:
        print("peer check failed:", failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
