#!/usr/bin/python3
"""Loopback HTTP server for tests: prints its port, then records every
request it reads (head and body, byte for byte) into the record file as a
4-byte big-endian length and the bytes, and answers 200 with "ok"."""
import socket
import struct
import sys


def read_request(conn):
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        byte = conn.recv(1)
        if not byte:
            return None
        data += byte
    lower = data.lower()
    if b"\r\ncontent-length: " in lower:
        length = int(lower.split(b"\r\ncontent-length: ")[1].split(b"\r\n")[0])
        while length > 0:
            part = conn.recv(length)
            if not part:
                break
            data += part
            length -= len(part)
    elif b"\r\ntransfer-encoding: chunked" in lower:
        while not data.endswith(b"0\r\n\r\n"):
            byte = conn.recv(1)
            if not byte:
                break
            data += byte
    return data


record = sys.argv[1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    with conn:
        while True:
            request = read_request(conn)
            if request is None:
                break
            with open(record, "ab") as out:
                out.write(struct.pack(">I", len(request)) + request)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
