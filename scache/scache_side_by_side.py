#!/usr/bin/python3
"""Side-by-side load run on loopback: the minimal echo server (one datagram
per wake-up), the batching echo server (up to 64 per wake-up, the replies in
one call: the ceiling of one thread that does no work per request),
trov_scache (1 000 000-entry store, loglevel 2, under the fake daemon) and,
when it is installed, memcached over UDP (one thread, `get` of a stored
key). Each server is pinned to one core and the load generator to another;
for windows 1, 16 and 64, then saturated (three load generators at window 64,
each on a core of its own), it prints requests per second, p50, p99, lost
replies and the ratios to both echo servers. Runs inside the root sandbox.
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
SATURATING_CLIENTS = 3
POINTS = ["%d" % w for w in WINDOWS] + ["%dx64" % SATURATING_CLIENTS]
KEY = "bench"


def cores():
    """The server's core and the clients': all different ones."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 1 + SATURATING_CLIENTS:
        sys.exit("needs %d cores" % (1 + SATURATING_CLIENTS))
    return str(allowed[1 % len(allowed)]), [str(allowed[(2 + i) % len(allowed)])
                                            for i in range(SATURATING_CLIENTS)]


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


def parse_rate(out):
    m = re.search(r"([\d.]+) requests/s, p50 ([\d.]+) us, p99 ([\d.]+) us, lost (\d+)", out)
    if not m:
        sys.exit("unexpected load generator output: " + out)
    return float(m[1]), float(m[2]), float(m[3]), int(m[4])


def loadgen_command(loadgen, core, port, window, count, mode):
    return ["taskset", "-c", core, loadgen, "--port", str(port), "--key", KEY, "--sockets", "1",
            "--window", str(window), "--count", str(count), *mode]


def measure(loadgen, client_core, port, window, *mode):
    count = 100000 if window == 1 else 400000
    out = subprocess.run(loadgen_command(loadgen, client_core, port, window, count, mode),
                         check=True, capture_output=True, text=True).stdout
    return parse_rate(out)


def measure_saturated(loadgen, client_cores, port, *mode):
    """Load generators at window 64 at once, each on its own core: their
    summed rate and lost replies, the highest p50 and p99."""
    clients = [subprocess.Popen(loadgen_command(loadgen, core, port, 64, 400000, mode),
                                stdout=subprocess.PIPE, text=True) for core in client_cores]
    results = []
    for client in clients:
        out = client.communicate()[0]
        if client.returncode != 0:
            sys.exit("the load generator ended with status %d" % client.returncode)
        results.append(parse_rate(out))
    return (sum(r[0] for r in results), max(r[1] for r in results),
            max(r[2] for r in results), sum(r[3] for r in results))


def measure_points(loadgen, client_cores, port, *mode):
    return ([measure(loadgen, client_cores[0], port, w, *mode) for w in WINDOWS] +
            [measure_saturated(loadgen, client_cores, port, *mode)])


def serve_echo(loadgen, server_core, option):
    echo = subprocess.Popen(["taskset", "-c", server_core, loadgen, option],
                            stdout=subprocess.PIPE, text=True)
    return echo, int(echo.stdout.readline())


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
    server_core, client_cores = cores()
    rows = {}

    for name, option in (("echo", "--serve-echo"), ("batch echo", "--serve-batch-echo")):
        echo, echo_port = serve_echo(loadgen, server_core, option)
        rows[name] = measure_points(loadgen, client_cores, echo_port, "--echo")
        echo.kill()
        echo.wait()

    port = free_port()
    processes = start_trov_scache(trov_scache, server_core, port)
    rows["trov_scache"] = measure_points(loadgen, client_cores, port, "--searches")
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
        rows["memcached"] = measure_points(loadgen, client_cores, port, "--memcached")
        server.kill()
        server.wait()
    else:
        print("memcached is not installed: not measured")

    print("%-12s %6s %12s %10s %10s %6s %8s %14s" %
          ("server", "window", "requests/s", "p50 us", "p99 us", "lost", "vs echo",
           "vs batch echo"))
    for name, results in rows.items():
        for point, (rate, p50, p99, lost), base, batch in zip(POINTS, results, rows["echo"],
                                                              rows["batch echo"]):
            print("%-12s %6s %12.0f %10.1f %10.1f %6d %7.2fx %13.2fx" %
                  (name, point, rate, p50, p99, lost, rate / base[0], rate / batch[0]))


if __name__ == "__main__":
    main()
