#!/usr/bin/python3
"""The shared fake daemon, with what the scan-cache program's tests need on
top: each message 107 is logged with its counter words, and the control
input takes "set JSON" (new "plugins.scache" settings, pushed at once) and
"close" (drops every client connection)."""

import json
import os
import struct
import sys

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

    def on_command(self):
        line = sys.stdin.readline()
        if not line:
            return False
        command, _, argument = line.strip().partition(" ")
        if command == "set":
            self.settings["plugins.scache"] = json.loads(argument)
            self.push(0)
        elif command == "close":
            for conn, _ in list(self.subscriptions.values()):
                self.drop(conn)
        elif command == "push":
            self.push(0)
        print("done " + command, flush=True)
        return True


if __name__ == "__main__":
    fake_daemon.FakeDaemon = ScacheDaemon
    fake_daemon.main()
