#!/usr/bin/python3
"""A scripted DNS server for the resolver's tests: UDP and TCP on port 53 of
the given addresses, answering each question as a JSON script says and
recording every query it receives.

Usage: fake_dns_server.py SCRIPT LOG

SCRIPT is a JSON object: {"servers": [addresses], "rules": [rule, ...]}.
A rule matches on "server" (an address or "*"), "name" (without regard to
case) and, when given, "type"; the first match answers. Its keys:
  silent      true: no reply at all
  rcode       the reply's RCODE (0)
  aa          the authoritative bit (true)
  answers     [[type, data...], ...] records for the question name:
              ["A", "1.2.3.4"], ["AAAA", "::1"], ["TXT", "text"],
              ["MX", 10, "mx.test"], ["PTR", "host.test"], ["NS", "ns.test"]
  authority   [["NS", owner, target], ...]
  additional  [["A", name, address], ...]
  tc          true: the datagram reply is truncated and empty; TCP gets all
  stale_first true: a reply with another id goes out first
  duplicate   true: the reply goes out twice
  delay_ms    the reply leaves this much later
A question no rule matches goes unanswered. LOG receives one JSON line per
query: "server proto id name type rd", separated by spaces. "ready" on standard
output once every socket is bound."""

import ipaddress
import json
import socket
import struct
import sys
import threading
import time

TYPES = {"A": 1, "NS": 2, "PTR": 12, "MX": 15, "TXT": 16, "AAAA": 28}
log_lock = threading.Lock()


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def decode_question(message):
    """(id, flags, name, type) of a query; the name's labels joined by dots."""
    ident, flags, qdcount = struct.unpack("!HHH", message[:6])
    at, labels = 12, []
    while message[at]:
        length = message[at]
        labels.append(message[at + 1:at + 1 + length].decode())
        at += 1 + length
    qtype = struct.unpack("!H", message[at + 1:at + 3])[0]
    return ident, flags, ".".join(labels), qtype, message[12:at + 5]


def rdata(kind, values):
    if kind == "A":
        return socket.inet_aton(values[0])
    if kind == "AAAA":
        return ipaddress.IPv6Address(values[0]).packed
    if kind == "TXT":
        text = values[0].encode()
        chunks = [text[i:i + 255] for i in range(0, len(text), 255)] or [b""]
        return b"".join(bytes([len(c)]) + c for c in chunks)
    if kind == "MX":
        return struct.pack("!H", values[0]) + encode_name(values[1])
    return encode_name(values[0])  # PTR, NS


def record(owner, kind, values, ttl=300):
    data = rdata(kind, values)
    return encode_name(owner) + struct.pack("!HHIH", TYPES[kind], 1, ttl, len(data)) + data


def build_reply(ident, query_flags, question, qname, action, truncated):
    flags = 0x8000 | (query_flags & 0x0100) | (action.get("rcode", 0) & 0xF)
    if action.get("aa", True):
        flags |= 0x0400
    if truncated:
        return struct.pack("!HHHHHH", ident, flags | 0x0200, 1, 0, 0, 0) + question
    answers = [record(qname, a[0], a[1:]) for a in action.get("answers", [])]
    authority = [record(a[1], a[0], a[2:]) for a in action.get("authority", [])]
    additional = [record(a[1], a[0], a[2:]) for a in action.get("additional", [])]
    header = struct.pack("!HHHHHH", ident, flags, 1, len(answers), len(authority),
                         len(additional))
    return header + question + b"".join(answers + authority + additional)


class Server:
    def __init__(self, script, log_path):
        self.rules = script["rules"]
        self.log = open(log_path, "a")

    def rule_for(self, address, name, qtype):
        for rule in self.rules:
            if rule.get("server", "*") not in ("*", address):
                continue
            if rule["name"].lower() != name.lower():
                continue
            if "type" in rule and rule["type"] != qtype:
                continue
            return rule
        return None

    def answer(self, address, proto, message):
        """The reply datagrams for a query, or None; logs the query."""
        try:
            ident, flags, name, qtype, question = decode_question(message)
        except (IndexError, struct.error, UnicodeDecodeError):
            return None
        with log_lock:
            self.log.write("%s %s %d %s %d %d\n" % (address, proto, ident, name, qtype,
                                                    1 if flags & 0x0100 else 0))
            self.log.flush()
        rule = self.rule_for(address, name, qtype)
        if rule is None or rule.get("silent"):
            return None
        truncated = proto == "udp" and rule.get("tc", False)
        reply = build_reply(ident, flags, question, name, rule, truncated)
        replies = [reply]
        if proto == "udp" and rule.get("stale_first"):
            replies.insert(0, struct.pack("!H", ident ^ 0x5555) + reply[2:])
        if proto == "udp" and rule.get("duplicate"):
            replies.append(reply)
        return rule.get("delay_ms", 0), replies

    def serve_udp(self, address):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, 53))
        return sock, lambda: self.udp_loop(sock, address)

    def udp_loop(self, sock, address):
        while True:
            message, peer = sock.recvfrom(4096)
            plan = self.answer(address, "udp", message)
            if plan is None:
                continue
            delay, replies = plan

            def send(replies=replies, peer=peer, delay=delay):
                time.sleep(delay / 1000.0)
                for reply in replies:
                    sock.sendto(reply, peer)
            if delay:
                threading.Thread(target=send, daemon=True).start()
            else:
                send()

    def serve_tcp(self, address):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, 53))
        sock.listen(16)
        return sock, lambda: self.tcp_loop(sock, address)

    def tcp_loop(self, sock, address):
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=self.tcp_conn, args=(conn, address), daemon=True).start()

    def tcp_conn(self, conn, address):
        with conn:
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            plan = self.answer(address, "tcp", data[2:2 + struct.unpack("!H", data[:2])[0]])
            if plan is None:
                return
            for reply in plan[1]:
                conn.sendall(struct.pack("!H", len(reply)) + reply)


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
    server = Server(script, sys.argv[2])
    loops = []
    for address in script["servers"]:
        for make in (server.serve_udp, server.serve_tcp):
            loops.append(make(address)[1])
    for loop in loops:
        threading.Thread(target=loop, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
