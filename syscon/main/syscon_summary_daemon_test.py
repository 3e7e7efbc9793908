#!/usr/bin/python3
"""trov_syscon against the real daemon in the root sandbox's daemon mode:
it starts, loads the settings and shows the live summary on a tmux pane;
on the appliance (TROVA) it applies the VM settings first and shows the
addresses and the management agent's state.

Usage: syscon_summary_daemon_test.py --build-dir DIR [TEST...]"""

import hashlib
import hmac
import json
import os
import signal
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "daemon"))
sys.path.insert(0, HERE)
import console_pane  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scache_daemon_test as scache  # noqa: E402
from console_pane import Pane  # noqa: E402
from sandboxed import wait_for  # noqa: E402

BUILD_DIR = None
PORT = running_daemon.SCACHE_SETTINGS["port"]
KEY = running_daemon.SCACHE_SETTINGS["hmac_key"].encode("utf-16-le")
PYTHON2 = "/usr/bin/python2"
SETTERM = "/usr/bin/setterm"
DMESG = "/bin/dmesg"
TOOLS = (PYTHON2, SETTERM, DMESG)
AGENT_PAGE = "/var/log/zorv/Overseer/Agent/status.html"
AGENT_CONFIG = "/etc/opt/zorv/Overseer/Agent/config.cfg"


def search(n):
    body = bytes([0, 0]) + hashlib.sha1(str(n).encode()).digest()
    return body + hmac.new(KEY, body, hashlib.sha1).digest()


def send_datagrams(*datagrams):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        for datagram in datagrams:
            udp.sendto(datagram, ("127.0.0.1", PORT))


def tool_runs(tool):
    """The recorded argument vectors of a tool recorder's runs."""
    path = os.path.join(os.environ["TROV_SANDBOX_TOOLS"], "log")
    with open(path) as f:
        records = [json.loads(line) for line in f if line.strip()]
    return [r["argv"] for r in records if r["tool"] == tool]


def clear_tool_log():
    open(os.path.join(os.environ["TROV_SANDBOX_TOOLS"], "log"), "w").close()


def one_console():
    return wait_for(lambda: console_pane.console_pids()[:1], "the console's process")[0]


class ConsoleTest(unittest.TestCase):
    product = "TROV"
    settings = {}

    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product=self.product,
                                                   settings=self.settings)
        self.daemon.install()

    def start_daemon(self):
        self.daemon.start()
        self.addCleanup(self.stop_daemon)
        self.daemon.wait_started()

    def stop_daemon(self):
        if self.daemon.process and self.daemon.process.poll() is None:
            self.daemon.stop()

    def pane(self, **options):
        pane = Pane(**options)
        self.addCleanup(pane.close)
        return pane


class SummaryOnTrov(ConsoleTest):
    def test_counters_follow_the_cache_and_escape_ends_with_the_terminal_as_before(self):
        self.start_daemon()
        pane = self.pane()
        pane.shows("Zorv Trove Cache Server, version 1.2.5.1")
        screen = pane.shows("<ESC> Exit Console")
        self.assertNotIn("IP address:", screen, "no addresses away from the login console")
        # The manager names trov_scache before it binds: a datagram sent
        # earlier is lost.
        pid = scache.scache_pid()
        wait_for(lambda: PORT in scache.udp_ports(pid), "trov_scache on its port")
        send_datagrams(search(1), search(2), search(3))
        pane.value("Total cache searches:", "3")
        send_datagrams(b"\x00\x01\x02")
        pane.value("Invalid requests received:", "1")
        pane.keys("Escape")
        self.assertEqual(pane.status(), 0)
        before, after = pane.terminal_settings()
        self.assertEqual(before, after)

    def test_sigterm_ends_it_with_the_terminal_as_before(self):
        self.start_daemon()
        pane = self.pane()
        pane.shows("Total cache searches:")
        os.kill(one_console(), signal.SIGTERM)
        self.assertEqual(pane.status(), 0)
        before, after = pane.terminal_settings()
        self.assertEqual(before, after)

    def test_stopping_the_daemon_ends_it(self):
        self.start_daemon()
        pane = self.pane()
        pane.shows("Total cache searches:")
        self.daemon.stop()
        self.assertEqual(pane.status(), 0)

    def test_a_pane_too_small_gives_69_and_the_message(self):
        self.start_daemon()
        pane = self.pane(width=40, height=8)
        self.assertEqual(pane.status(), 69)
        self.assertIn("Please enlarge terminal window to start the", pane.stderr())
        before, after = pane.terminal_settings()
        self.assertEqual(before, after)

    def test_without_a_daemon_it_gives_69(self):
        done = subprocess.run([console_pane.CONSOLE, "--no-reexec"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=running_daemon.WAIT)
        self.assertEqual(done.returncode, 69, done.stderr)


class SettingsThatDoNotUnpack(ConsoleTest):
    def test_it_gives_65(self):
        # The settings check keeps such a value out of an import or a write,
        # and a start sets a store edited by hand aside for its last good
        # generation: the value reaches the console only when both hold it.
        stored = install_tree.CONFIG + "/confeng.json"
        with open(stored) as f:
            settings = json.load(f)
        settings["plugins"]["syscon"]["admin_password"] = 5
        for path in (stored, stored + ".last-good"):
            with open(path, "w") as f:
                json.dump(settings, f)
        self.start_daemon()
        done = subprocess.run([console_pane.CONSOLE], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=running_daemon.WAIT)
        self.assertEqual(done.returncode, 65, done.stderr)


def ensure_trov_account():
    """User and group "trov" in the sandbox's own /etc."""
    if subprocess.run(["getent", "group", "trov"], capture_output=True).returncode != 0:
        subprocess.run(["groupadd", "trov"], check=True)
    if subprocess.run(["getent", "passwd", "trov"], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--no-create-home", "-g", "trov", "trov"], check=True)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def status_page(rows):
    cells = "".join("<tr><td>%s</td>%s</tr>" % (key, "".join("<td>%s</td>" % c for c in values))
                    for key, values in rows)
    return "<html><body><table>%s</table></body></html>" % cells


CONNECTED = [("Last successful replication", ["OK", "today"]), ("Last replication", ["OK"]),
             ("Peer certificate", ["OK"]), ("Replication security", ["OK"])]


class SummaryOnTheAppliance(ConsoleTest):
    product = "TROVA"

    def setUp(self):
        super().setUp()
        ensure_trov_account()
        write("/etc/sysconfig/network", "NETWORKING=yes\n")
        write("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\nBOOTPROTO=dhcp\n")
        write(AGENT_CONFIG, 'ProductVersion="4.5.6"\n')
        write(AGENT_PAGE, status_page(CONNECTED))
        subprocess.run(["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"], check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "eth0"])
        subprocess.run(["ip", "addr", "add", "192.0.2.10/24", "dev", "eth0"], check=True)
        subprocess.run(["ip", "link", "set", "eth0", "up"], check=True)
        clear_tool_log()
        self.start_daemon()

    def test_vm_settings_then_addresses_and_agent_rows_that_follow(self):
        pane = self.pane(env={"TERM": "screen"})
        pane.shows("IP address:")
        runs = tool_runs(PYTHON2)
        self.assertEqual(runs, [[PYTHON2, "/opt/zorv/trov/lib/trov_vmset.pyc",
                                 "--ce-product=trov_linux", "--scache"]])
        pane.shows("Zorv Trove Cache Server, version 1.2.5.1 T0")
        self.assertNotIn("<ESC> Exit Console", pane.shows("<ENTER> Enter management mode"))
        pane.shows("192.0.2.10")
        self.assertIn("4.5.6", pane.line("Zorv Overseer agent version:"))
        pane.shows("connected")

        # Escape does not end the login console: it goes on following.
        pane.keys("Escape")
        subprocess.run(["ip", "addr", "flush", "dev", "eth0"], check=True)
        subprocess.run(["ip", "addr", "add", "192.0.2.20/24", "dev", "eth0"], check=True)
        write(AGENT_PAGE, status_page(CONNECTED[1:]))
        console = one_console()
        os.kill(console, signal.SIGRTMIN + 1)
        os.kill(console, signal.SIGRTMIN + 2)
        pane.shows("192.0.2.20")
        pane.shows("replication error")
        self.assertFalse(pane.ended())
        self.assertEqual(len(tool_runs(PYTHON2)), 1, "the script runs once")
        self.assertEqual(tool_runs(SETTERM) + tool_runs(DMESG), [], "only with TERM=linux")

    def test_the_linux_console_gets_no_blanking_and_no_kernel_messages(self):
        pane = self.pane(env={"TERM": "linux"})
        pane.shows("IP address:")
        self.assertEqual(tool_runs(SETTERM),
                         [[SETTERM, "-blank", "0", "-powersave", "off", "-powerdown", "0"]])
        self.assertEqual(tool_runs(DMESG), [[DMESG, "-n", "1"]])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=TOOLS)
