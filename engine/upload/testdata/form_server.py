#!/usr/bin/python3
"""Loopback multipart/form-data receiver for the upload tests.

Prints its port, then for every form it receives writes <dir>/<n>.body (the body
bytes received) and <dir>/<n>.parts: a first line "path<TAB>content type
<TAB>announced length<TAB>received length", then one line per form part,
"name<TAB>file name or -<TAB>data", each in hex, with the escaped names decoded
and the test's scrambled parts unscrambled: parts named "text.*" were
scrambled in text mode, parts named "binary.*" in binary mode. Answers 200
with "parts=<count>". Every connection leaves <dir>/<k>.conn."""
import os
import re
import socket
import sys

KEY = open(os.path.join(os.path.dirname(__file__), "scramble_key.txt"), "rb").read().strip()
X, Y = 0x5C, 0xA7


def unscramble(data, binary):
    out = bytearray(data)
    for p, b in enumerate(out):
        k = KEY[p % len(KEY)]
        if binary:
            out[p] = ((Y - (b ^ k)) & 0xFF) ^ X
        elif b != k:
            out[p] = b ^ k
    return bytes(out)


def unescape(text):
    return text.replace("%22", '"').replace("%0D", "\r").replace("%0A", "\n")


def parse(body, boundary):
    parts = []
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk[2:].partition(b"\r\n\r\n")
        data = data[:-2] if data.endswith(b"\r\n") else data
        head = head.decode("latin-1")
        name = unescape(re.search(r'name="([^"]*)"', head).group(1))
        file_match = re.search(r'filename="([^"]*)"', head)
        file_name = unescape(file_match.group(1)) if file_match else None
        if name.startswith("text."):
            data = unscramble(data, False)
        elif name.startswith("binary."):
            data = unscramble(data, True)
        parts.append((name, file_name, data))
    return parts


def receive(conn, size):
    # A client that gives up on a short body may reset the connection.
    try:
        return conn.recv(size)
    except ConnectionResetError:
        return b""


def serve(conn, directory, number):
    """The next record number: number, or number + 1 when a form came."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = receive(conn, 4096)
        if not more:
            return number
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1]
    headers = {}
    for line in lines[1:]:
        key, _, value = line.partition(":")
        headers[key.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        more = receive(conn, 65536)
        if not more:
            break
        body += more
    content_type = headers.get("content-type", "")
    boundary = content_type.partition("boundary=")[2].encode()
    parts = parse(body, boundary) if boundary else []
    if boundary:
        # The client's first, empty POST carries no form: it is not recorded.
        number += 1
        record(directory, number, path, content_type, length, body, parts)
    answer = b"parts=%d" % len(parts)
    try:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                     % len(answer) + answer)
    except OSError:
        pass
    return number


def record(directory, number, path, content_type, length, body, parts):
    base = os.path.join(directory, str(number))
    with open(base + ".body", "wb") as out:
        out.write(body)
    with open(base + ".tmp", "w") as out:
        out.write("%s\t%s\t%d\t%d\n" % (path, content_type, length, len(body)))
        for name, file_name, value in parts:
            out.write("%s\t%s\t%s\n" % (name.encode("latin-1").hex(),
                                        file_name.encode("latin-1").hex() if file_name else "-",
                                        value.hex()))
    os.rename(base + ".tmp", base + ".parts")


directory = sys.argv[1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
number = 0
connections = 0
while True:
    conn, _ = listener.accept()
    with conn:
        connections += 1
        open(os.path.join(directory, "%d.conn" % connections), "w").close()
        number = serve(conn, directory, number)
