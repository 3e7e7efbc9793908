#!/usr/bin/python3
"""The shared fake daemon, with what the scan-cache program's tests need on
top: each message 107 is logged with its counter words, a client's close is
logged as "peer closed", and the control input takes "set JSON" (new
"plugins.scache" settings, pushed at once), "close" (drops every client
connection), "frame SIZE" (a header whose size word is SIZE, then some bytes)
and "split JSON" (a push of new settings written in two parts)."""

import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests", "fake_daemon"))
import fake_daemon  # noqa: E402


class ScacheDaemon(fake_daemon.FakeDaemon):
    def on_frame(self, conn, msg):
        msg_id = struct.unpack_from("<I", msg, 4)[0]
        if msg_id != 107:
            return super().on_frame(conn, msg)
        if len(msg) != 36:
            raise ValueError("107 of %d bytes" % len(msg))
        words = struct.unpack_from("<9I", msg)
        self.note("107 component=0x%x name_at=%d error_at=%d fresh=%d searches=%d errors=%d"
                  % (words[3], words[4], words[5], words[6], words[7], words[8]))
        return None

    def on_readable(self, conn):
        try:
            ahead = conn.sock.recv(1, socket.MSG_PEEK)
        except OSError:
            ahead = b""
        if not ahead:
            self.note("peer closed")
        super().on_readable(conn)

    def clients(self):
        return [conn for conn, _ in list(self.subscriptions.values())]

    def run_command(self, line):
        command, _, argument = line.partition(" ")
        if command == "set":
            self.settings["plugins.scache"] = json.loads(argument)
            self.push(0)
        elif command == "close":
            for conn, _ in list(self.subscriptions.values()):
                self.drop(conn)
        elif command == "frame":
            bad = struct.pack("<6I", int(argument), 2049, 0, 0, 0, 0) + b"\xAA" * 64
            for conn in self.clients():
                self.send(conn, bad)
        elif command == "split":
            self.settings["plugins.scache"] = json.loads(argument)
            for sub, (conn, path) in list(self.subscriptions.items()):
                text = json.dumps({"id": 0, "result": {path: self.settings[path]}})
                whole = fake_daemon.frame(2049, {6: 0, 8: sub}, {7: text})
                self.send(conn, whole[:10])
                time.sleep(0.2)
                self.send(conn, whole[10:])
        else:
            super().run_command(line)

if __name__ == "__main__":
    fake_daemon.FakeDaemon = ScacheDaemon
    fake_daemon.main()
