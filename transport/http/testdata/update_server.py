#!/usr/bin/python3
"""Loopback HTTP server for the update client's tests. Prints its port, then
serves connection after connection, recording every request head (and body)
byte for byte into the record file as a 4-byte big-endian length and the
bytes. Modes:
  open                  every request gets 200 (HEAD without the body)
  basic USER PASS       401 with a Basic challenge until the answer matches
  digest USER PASS QOP ALGORITHM
                        401 with a Digest challenge (QOP "-" for none,
                        else e.g. "auth,auth-int"); the answer is recomputed
  ntlm                  401 with only an NTLM challenge
A matching answer gets 200 and the body "hello"; a wrong one gets 401 again.
"""
import base64
import hashlib
import re
import socket
import struct
import sys

BODY = b"hello"
NONCE = "dcd98b7102dd2f0e8b11d0f600bfb0c093"
OPAQUE = "5ccc069c403ebaf9f0171e9517f40e41"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def read_request(conn):
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        byte = conn.recv(1)
        if not byte:
            return None
        data += byte
    match = re.search(rb"\r\ncontent-length: *(\d+)", data, re.I)
    if match:
        length = int(match.group(1))
        while length > 0:
            part = conn.recv(length)
            if not part:
                break
            data += part
            length -= len(part)
    return data


def header(request, name):
    match = re.search(rb"\r\n" + name.encode() + rb": *([^\r]*)\r\n", request, re.I)
    return match.group(1).decode() if match else None


def digest_ok(request, user, password, algorithm):
    value = header(request, "Authorization")
    if not value or not value.startswith("Digest "):
        return False
    fields = dict((m.group(1), m.group(2) if m.group(2) is not None else m.group(3))
                  for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^\s,]+))', value[7:]))
    method, uri = request.split(b" ")[0].decode(), fields.get("uri")
    if fields.get("username") != user or fields.get("nonce") != NONCE or uri is None:
        return False
    if uri != request.split(b" ")[1].decode():
        return False
    ha1 = md5("%s:%s:%s" % (user, "update", password))
    if algorithm == "MD5-sess":
        ha1 = md5("%s:%s:%s" % (ha1, NONCE, fields.get("cnonce", "")))
    qop = fields.get("qop")
    if qop == "auth-int":
        ha2 = md5("%s:%s:%s" % (method, uri, hashlib.md5(b"").hexdigest()))
    else:
        ha2 = md5("%s:%s" % (method, uri))
    if qop:
        if fields.get("nc") != "00000001" or not fields.get("cnonce"):
            return False
        expected = md5(":".join([ha1, NONCE, fields["nc"], fields["cnonce"], qop, ha2]))
    else:
        expected = md5("%s:%s:%s" % (ha1, NONCE, ha2))
    return fields.get("response") == expected and fields.get("opaque") == OPAQUE


def answer(request, mode, args):
    head_only = request.startswith(b"HEAD ")
    challenge = None
    if mode == "basic":
        token = base64.b64encode(("%s:%s" % (args[0], args[1])).encode()).decode()
        if header(request, "Authorization") != "Basic " + token:
            challenge = 'Basic realm="update"'
    elif mode == "digest":
        if not digest_ok(request, args[0], args[1], args[3]):
            challenge = 'Digest realm="update", nonce="%s", opaque="%s"' % (NONCE, OPAQUE)
            if args[2] != "-":
                challenge += ', qop="%s"' % args[2]
            if args[3] != "-":
                challenge += ", algorithm=%s" % args[3]
    elif mode == "ntlm":
        challenge = "NTLM"
    if challenge:
        page = b"denied"
        return (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge.encode() +
                b"\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n" % len(page) +
                (b"" if head_only else page))
    return (b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nETag: \"e1\"\r\n"
            b"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: %d\r\n\r\n"
            % len(BODY) + (b"" if head_only else BODY))


record, mode, args = sys.argv[1], sys.argv[2], sys.argv[3:]
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
connection = 0
while True:
    conn, _ = listener.accept()
    connection += 1
    with conn:
        try:
            while True:
                request = read_request(conn)
                if request is None:
                    break
                with open(record, "ab") as out:
                    out.write(struct.pack(">II", connection, len(request)) + request)
                conn.sendall(answer(request, mode, args))
        except OSError:
            pass
