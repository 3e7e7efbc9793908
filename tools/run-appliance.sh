#!/bin/sh
# Runs the appliance from a build tree in the foreground: the manager, its
# scanner and trov_scache, installed into the private sandbox of
# tests/sandbox/run-in-sandbox.sh (its own file systems over the install
# paths, a network namespace with only loopback), on the embedded default
# settings plus a scan-cache record with a key made for this run.
#
# Usage: tools/run-appliance.sh [BUILD_DIR]   (as root; BUILD_DIR: build/release)
#
# It prints the launch log as it grows, trov_scache's UDP port, and the
# counters trov_scache reports through the daemon (received as a
# system-console client) whenever they change, so an idle appliance does not
# bury the launch lines under repeats. Ctrl-C stops the manager, which stops
# trov_scache and the scanner in order; the sandbox then goes with everything
# in it.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-build/release}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "run-appliance: root is required (private namespaces and the fixed install paths)" >&2
  exit 77
fi

runner=$(cat <<'EOF'
import os
import secrets
import signal
import struct
import subprocess
import sys
import time

source, build_dir = sys.argv[1:3]
sys.path.insert(0, os.path.join(source, "tests", "daemon"))
import daemon_client  # noqa: E402
import running_daemon  # noqa: E402

SYSCON_ID = 0x2000604
STATS = 107


def stop_on_term(*_):
    raise KeyboardInterrupt


def udp_ports(pid):
    """The UDP ports pid's sockets are bound to."""
    try:
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return []
    ports = []
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[9] in inodes:
                ports.append(int(fields[1].split(":")[1], 16))
    return ports


def scache_pid(lines):
    for line in reversed(lines):
        if line.startswith("starting agent scache pid "):
            return int(line.rsplit(" ", 1)[1])
    return None


def console(daemon):
    """A connection identified as the system console, or None while the
    scanner does not answer yet."""
    if daemon.block() is None:
        return None
    try:
        client = daemon.client()
        client.connection_check(component=SYSCON_ID, name="syscon", timeout=5)
        return client
    except (OSError, EOFError, TimeoutError):
        return None


def main():
    signal.signal(signal.SIGTERM, stop_on_term)
    # The scan cache needs a key: one of this run's own, never a built-in one.
    settings = {"plugins.scache.hmac_key": secrets.token_hex(32)}
    daemon = running_daemon.RunningDaemon(build_dir, settings=settings, user="trov")
    print("installing into the sandbox from %s" % build_dir, flush=True)
    daemon.install()
    # A session of its own: the terminal's Ctrl-C reaches only this runner,
    # which stops the manager the ordered way.
    manager = subprocess.Popen([daemon.tree.daemon], env=daemon.environment(True),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    daemon.process = manager
    print("manager pid %d; Ctrl-C stops it" % manager.pid, flush=True)
    shown = 0
    port_pid = None
    client = None
    shown_counters = None
    try:
        while manager.poll() is None:
            lines = running_daemon.launch_lines()
            for line in lines[shown:]:
                print("launch: " + line, flush=True)
            shown = len(lines)
            pid = scache_pid(lines)
            if pid and pid != port_pid:
                ports = udp_ports(pid)
                if ports:
                    print("trov_scache pid %d serves UDP port %s" %
                          (pid, ", ".join(str(p) for p in ports)), flush=True)
                    port_pid = pid
            if client is None:
                client = console(daemon)
                if client is None:
                    time.sleep(0.2)
            else:
                try:
                    message = client.receive(0.2)
                    counters = tuple(message.words[6:9]) if message.type == STATS else None
                    if counters and counters != shown_counters:
                        print("scache: fresh %d, searches %d, invalid %d" % counters,
                              flush=True)
                        shown_counters = counters
                    if message.fd >= 0:
                        os.close(message.fd)
                except TimeoutError:
                    pass
                except (OSError, EOFError):
                    client.close()
                    client = None
        print("manager ended with status %d" % manager.returncode, flush=True)
    except KeyboardInterrupt:
        print("\nstopping", flush=True)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if client:
            client.close()
        manager.send_signal(signal.SIGTERM)
        try:
            status = manager.wait(running_daemon.WAIT)
        except subprocess.TimeoutExpired:
            manager.kill()
            status = manager.wait()
        for line in running_daemon.launch_lines()[shown:]:
            print("launch: " + line, flush=True)
        print("manager stopped with status %d" % status, flush=True)


main()
EOF
)
exec "$here/tests/sandbox/run-in-sandbox.sh" --daemon /usr/bin/python3 -c "$runner" "$here" "$build_dir"
