#!/usr/bin/python3
"""The sandbox's system log: binds a Unix datagram socket and appends every
message it receives to a file as one line.

Usage: syslog_collector.py SOCKET_PATH LOG_FILE

Each line is flushed before the next message is read, so a test may wait
for its line to appear. Trailing newlines and NULs of a message are dropped;
newlines inside one are written as spaces so that a message stays one line."""

import os
import socket
import sys


def main():
    path, log_path = sys.argv[1:3]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    bound_at = path + ".binding"
    sock.bind(bound_at)
    os.chmod(bound_at, 0o666)
    # Clients see the socket only once it accepts messages.
    os.rename(bound_at, path)
    with open(log_path, "ab", buffering=0) as log:
        while True:
            message = sock.recv(65536)
            line = message.rstrip(b"\0\n").replace(b"\n", b" ")
            log.write(line + b"\n")


if __name__ == "__main__":
    main()
