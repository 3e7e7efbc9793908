#!/usr/bin/python3
"""A stand-in for the scanner process that the manager starts as
"<sbin>/trov_daemon --scan-process": it records how it was started, then
publishes the discovery block under ftok(its own path, 50) and listens on
the abstract socket name of $FAKE_SCANNER_SOCKET (accepting and closing
connections) until SIGTERM ends it with status 0. Like the real scanner it
leaves the block behind; the manager removes it.

At start it appends one JSON line to $FAKE_SCANNER_RECORD
(/run/fake_scanner.records): {"argv": [...], "pid": N, "ppid": N,
"fds": [open descriptors], "uid": [...], "gid": [...]}.

$FAKE_SCANNER_MODE: "serve" (the default), "silent" (never listens, waits
for SIGTERM) or "exit=N" (exits with N at once).

Installed by a wrapper that puts this folder and tests/fake_daemon on the
module path, so that the wrapper's own path keys the block."""

import json
import os
import signal
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fake_daemon"))
import fake_daemon  # noqa: E402

RECORD = "/run/fake_scanner.records"


def record(path):
    # The listing's own descriptor is closed again once listdir returns.
    fds = sorted(int(fd) for fd in os.listdir("/proc/self/fd")
                 if os.path.lexists("/proc/self/fd/" + fd))
    line = {"argv": sys.argv, "pid": os.getpid(), "ppid": os.getppid(),
            "fds": fds, "uid": list(os.getresuid()), "gid": list(os.getresgid())}
    with open(path, "a") as f:
        f.write(json.dumps(line) + "\n")


def main():
    record(os.environ.get("FAKE_SCANNER_RECORD", RECORD))
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    mode = os.environ.get("FAKE_SCANNER_MODE", "serve")
    if mode.startswith("exit="):
        os._exit(int(mode[5:]))
    if mode == "silent":
        while True:
            signal.pause()
    path = os.environ["FAKE_SCANNER_SOCKET"]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(("\0" + path).encode().ljust(108, b"\0"))
    listener.listen(16)
    fake_daemon.publish_block(sys.argv[0], b"\0" + path.encode() + b"\0",
                              fake_daemon.PROTOCOL_VERSION)
    while True:
        connection, _ = listener.accept()
        connection.close()


if __name__ == "__main__":
    main()
