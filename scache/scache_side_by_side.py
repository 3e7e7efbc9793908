#!/usr/bin/python3
"""Side-by-side load run on loopback: the minimal echo server, trov_scache
(1 000 000-entry store, loglevel 2, under the fake daemon) and, when it is
installed, memcached over UDP (one thread, `get` of a stored key). Each
server is pinned to one core and the load generator to another; for windows
1, 16 and 64 it prints requests per second, p50, p99, lost replies and the
ratio to the echo server. Runs inside the root sandbox.
Usage: scache_side_by_side.py SCACHE_LOADGEN TROV_SCACHE"""

import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DAEMON_PATH = "/opt/zorv/trov/sbin/trov_daemon"
WINDOWS = (1, 16, 64)
KEY = "bench"


def cores():
    """The server's core and the client's: two different ones."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        sys.exit("needs two cores")
    return str(allowed[1 % len(allowed)]), str(allowed[2 % len(allowed)])


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port, datagram):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        s.sendto(datagram, ("127.0.0.1", port))
        try:
            return s.recv(256) is not None
        except socket.timeout:
            return False


def wait_until(condition, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    sys.exit("timed out waiting for " + what)


def measure(loadgen, client_core, port, window, *mode):
    count = 100000 if window == 1 else 400000
    out = subprocess.run(["taskset", "-c", client_core, loadgen, "--port", str(port),
                          "--key", KEY, "--sockets", "1", "--window", str(window),
                          "--count", str(count), *mode],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"([\d.]+) requests/s, p50 ([\d.]+) us, p99 ([\d.]+) us, lost (\d+)", out)
    if not m:
        sys.exit("unexpected load generator output: " + out)
    return float(m[1]), float(m[2]), float(m[3]), int(m[4])


def start_trov_scache(trov_scache, server_core, port):
    os.makedirs(os.path.dirname(DAEMON_PATH), exist_ok=True)
    open(DAEMON_PATH, "a").close()
    os.makedirs("/var/log/trov", exist_ok=True)
    record = {"enabled": 1, "syslog_class": 0, "cache_entries": 1000000, "port": port,
              "hmac_key": KEY, "loglevel": 2}
    log = os.path.join(tempfile.mkdtemp(), "daemon.log")
    daemon = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "scache_e2e_daemon.py"),
         "--daemon-path", DAEMON_PATH, "--socket", "@trov-scache-bench", "--product", "",
         "--log", log, "--settings", json.dumps({"plugins.scache": record})],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if daemon.stdout.readline().strip() != "ready":
        sys.exit("the fake daemon did not start")
    server = subprocess.Popen(["taskset", "-c", server_core, trov_scache],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    body = bytes(22)
    search = body + hmac.new(KEY.encode("utf-16-le"), body, hashlib.sha1).digest()
    wait_until(lambda: answers(port, search) or server.poll() is not None, "trov_scache")
    if server.poll() is not None:
        sys.exit("trov_scache ended with status %d" % server.returncode)
    return [server, daemon]


def main():
    loadgen, trov_scache = sys.argv[1], sys.argv[2]
    server_core, client_core = cores()
    rows = {}

    echo = subprocess.Popen(["taskset", "-c", server_core, loadgen, "--serve-echo"],
                            stdout=subprocess.PIPE, text=True)
    echo_port = int(echo.stdout.readline())
    rows["echo"] = [measure(loadgen, client_core, echo_port, w, "--echo") for w in WINDOWS]
    echo.kill()
    echo.wait()

    port = free_port()
    processes = start_trov_scache(trov_scache, server_core, port)
    rows["trov_scache"] = [measure(loadgen, client_core, port, w, "--searches") for w in WINDOWS]
    processes[0].terminate()
    processes[0].wait()
    processes[1].stdin.close()
    processes[1].wait()

    memcached = shutil.which("memcached")
    if memcached:
        port = free_port()
        server = subprocess.Popen(["taskset", "-c", server_core, memcached, "-U", str(port),
                                   "-p", "0", "-l", "127.0.0.1", "-t", "1", "-u", "nobody"])
        time.sleep(0.5)
        rows["memcached"] = [measure(loadgen, client_core, port, w, "--memcached")
                             for w in WINDOWS]
        server.kill()
        server.wait()
    else:
        print("memcached is not installed: not measured")

    print("%-12s %6s %12s %10s %10s %6s %8s" %
          ("server", "window", "requests/s", "p50 us", "p99 us", "lost", "vs echo"))
    for name, results in rows.items():
        for window, (rate, p50, p99, lost), base in zip(WINDOWS, results, rows["echo"]):
            print("%-12s %6d %12.0f %10.1f %10.1f %6d %7.2fx" %
                  (name, window, rate, p50, p99, lost, rate / base[0]))


if __name__ == "__main__":
    main()
