#!/usr/bin/python3
"""The product status of the real trov_daemon of the build tree in the
root sandbox's daemon mode: the status message with its first-status flag
across a restart, the status-information reply over scan logs written as a
session writes them, the protection-status word a desktop client receives,
and the machine-status bits only the management agent may set.

Usage: status_daemon_test.py --build-dir DIR [TEST...]"""

import os
import pwd
import stat
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from mgmt_agent import Agent  # noqa: E402
from scache_daemon_test import Adopted, client_as, connect_as, NOBODY, CLI_ID, values_set  # noqa: E402
from scan_request_daemon_test import TEST_STRING, write_file  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
CONNECTION_CHECK = 1
STATUS = 7
INFO = 117
SECURITY = 2052
MACHINE = 2053
GUI = 0x200010F
ONDEMAND = 0x2000100
MODULE_ITEM = 4 + 288
MODULE_SLOTS = 48
SCANNING_OFF = 0x100000
AGENT_MISSING = 0x80000000
DATA = install_tree.MODULES
STATUS_FILE = DATA + "/status.dat"
QUICK_LOG_AT = 5284
FULL_LOG_AT = 5540
SCRAMBLE = 0x5A


def write_scan_log(name, created):
    tool = os.path.join(BUILD_DIR, "tests", "daemon", "scanlog_write")
    path = os.path.join(DATA, name)
    subprocess.run([tool, path, "root", "1042 (20261201)", str(created), "Eicar"],
                   timeout=WAIT, check=True)
    nobody = pwd.getpwnam("nobody")
    os.chown(path, nobody.pw_uid, nobody.pw_gid)
    return path


def write_status_file(quick, full):
    """A version-2 status file naming the last smart and in-depth scans."""
    record = bytearray(5800)
    struct.pack_into("<I", record, 0, 2)
    record[QUICK_LOG_AT:QUICK_LOG_AT + len(quick)] = quick.encode()
    record[FULL_LOG_AT:FULL_LOG_AT + len(full)] = full.encode()
    with open(STATUS_FILE, "wb") as f:
        f.write(bytes(b ^ SCRAMBLE for b in record))


def scan(path):
    client = os.path.join(BUILD_DIR, "tests", "daemon", "scan_client")
    subprocess.run([client, install_tree.DAEMON, hex(ONDEMAND), "@Smart scan", "0", path],
                   capture_output=True, timeout=WAIT, check=True)


def u64(message, word):
    return message.word(word) | message.word(word + 1) << 32


def is_error_reply(message):
    return message.word(5) == 24 and len(message.data) > 24


class Status(unittest.TestCase):
    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT")

    def start(self):
        self.daemon.start()
        self.addCleanup(self.stop)
        self.daemon.wait_started()

    def stop(self):
        if self.daemon.process and self.daemon.process.poll() is None:
            self.daemon.stop()

    def client(self, component, name, uid=0):
        client = client_as(self.daemon, uid)
        self.addCleanup(client.close)
        client.connection_check(component=component, name=name, timeout=WAIT)
        return client

    def status(self, client, handle):
        client.send(STATUS, handle=handle)
        return client.wait_for(STATUS, WAIT)

    def test_status_message_and_its_first_status_flag_across_a_restart(self):
        self.start()
        gui = self.client(GUI, "gui")
        first = self.status(gui, 11)
        self.assertEqual(first.words[:3], [len(first.data), STATUS, 11])
        self.assertEqual(first.word(11), 1, "the first privileged client")
        self.assertTrue(first.string(9), "the engine's version text")
        self.assertEqual(first.string(20), "")
        items = first.word(22)
        self.assertEqual(len(first.data), items + MODULE_SLOTS * MODULE_ITEM)
        ids = [struct.unpack_from("<I", first.data, items + i * MODULE_ITEM)[0]
               for i in range(MODULE_SLOTS)]
        self.assertEqual(ids, list(range(1, MODULE_SLOTS + 1)))

        self.assertEqual(self.status(gui, 12).word(11), 0)
        nobody = self.client(CLI_ID, "cli", uid=NOBODY)
        self.assertEqual(self.status(nobody, 13).word(11), 0)

        gui.close()
        nobody.close()
        self.stop()
        self.assertEqual(stat.S_IMODE(os.stat(STATUS_FILE).st_mode), 0o600)

        self.daemon.start()
        self.daemon.wait_started()
        again = self.client(GUI, "gui")
        self.assertEqual(self.status(again, 14).word(11), 0, "kept across the restart")

    def test_information_reply_over_the_last_scans_and_the_totals(self):
        self.daemon.install()
        quick = write_scan_log("ndl1.dat", 1765792800)
        full = write_scan_log("ndl2.dat", 1765800000)
        write_status_file(quick, full)
        self.start()
        scan(write_file("standard.txt", TEST_STRING))

        root = self.client(CLI_ID, "cli")
        root.send(INFO, handle=4)
        reply = root.wait_for(INFO, WAIT)
        self.assertEqual(reply.words[:2], [len(reply.data), INFO])
        tail = "|Paths:/srv|Total:12|Infected:1|Cleaned:0|Status:finished|Vdb: 1042 (20261201)"
        self.assertEqual(reply.string(6), "Date:2025-12-15T10:00:00" + tail)
        self.assertEqual(reply.string(7), "Date:2025-12-15T12:00:00" + tail)
        self.assertEqual([u64(reply, w) for w in (8, 10, 12)], [0, 0, 0], "on-access")
        self.assertEqual(u64(reply, 14), 1, "on-demand infected")

    def test_a_desktop_client_gets_the_word_and_its_changes(self):
        self.start()
        gui = self.daemon.client()
        self.addCleanup(gui.close)
        gui.send(CONNECTION_CHECK, handle=1, component=GUI, name="gui")
        welcome = []
        while not welcome or welcome[-1].type != CONNECTION_CHECK:
            welcome.append(gui.receive(WAIT))
        words = [m for m in welcome if m.type == SECURITY]
        self.assertEqual(len(words), 1, "the word comes with the welcome")
        low = words[0].word(6)
        self.assertEqual(low & SCANNING_OFF, 0, "the engine is loaded and scanning enabled")

        root = self.client(CLI_ID, "cli")
        reply, _ = values_set(root, {"daemon.settings.global_scanner.enabled": 0})
        self.assertEqual(reply.word(5), 0)
        changed = gui.wait_for(SECURITY, WAIT)
        self.assertEqual(changed.words[:2], [48, SECURITY])
        self.assertEqual(changed.word(6), low | SCANNING_OFF)


ALERT = "daemon.settings.update.out_virus_signature_db_alert."
VDB_OUT_OF_DATE = 0x40000
NO_UPDATE_TASK = 0x2
NO_UPDATE_TASK_LINE = ("CriticalAlert=No scheduled update task is enabled: detection data is not "
                       "updated automatically.")
OUT_OF_DATE_LINE = "CriticalAlert=The detection data is out of date."


class DetectionDataAge(unittest.TestCase):
    """No update has ever run: the detection data's age class follows the
    update settings' alert as they change, and so do the protection-status
    word and the status command's alert lines."""

    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.daemon.start()
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()
        self.root = self.daemon.client()
        self.addCleanup(self.root.close)
        self.root.connection_check(component=CLI_ID, name="cli", timeout=WAIT)

    def status_command(self):
        """(status, standard output, the lines on standard error other than
        the debug traces every command that maps a module writes)."""
        done = subprocess.run([self.daemon.tree.daemon, "--status"], capture_output=True,
                              timeout=WAIT)
        reported = [line for line in done.stderr.decode(errors="replace").splitlines()
                    if not line.startswith("debug[")]
        return done.returncode, done.stdout.decode(), reported

    def age_and_word(self):
        """The status message's age class (which is computed as it is built)
        and the protection-status word's age and update-task bits."""
        self.root.send(STATUS, handle=6)
        state = self.root.wait_for(STATUS, WAIT).word(6)
        self.root.send(SECURITY, handle=5)
        low = self.root.wait_for(SECURITY, WAIT).word(6)
        return state, low & (VDB_OUT_OF_DATE | NO_UPDATE_TASK)

    def test_age_class_status_bit_and_alert_lines(self):
        rows = [
            # alert settings, age class, out-of-date bit, alert lines
            ({"max_vdb_age_auto": 1, "max_vdb_age": 7}, 0, 0, [NO_UPDATE_TASK_LINE]),
            ({"max_vdb_age_auto": 0, "max_vdb_age": 7}, 3, VDB_OUT_OF_DATE,
             [NO_UPDATE_TASK_LINE, OUT_OF_DATE_LINE]),
            ({"max_vdb_age_auto": 0, "max_vdb_age": 40000}, 1, 0, [NO_UPDATE_TASK_LINE]),
        ]
        for alert, state, bit, lines in rows:
            with self.subTest(alert=alert):
                reply, _ = values_set(self.root, {ALERT + k: v for k, v in alert.items()})
                self.assertEqual(reply.word(5), 0)
                # The settings reach the update observer a moment after the
                # write's answer.
                expected = (state, bit | NO_UPDATE_TASK)
                sandboxed.wait_for(lambda: self.age_and_word() == expected, str(expected))

                status, out, reported = self.status_command()
                self.assertEqual((status, reported), (0, []), out)
                alerts = [line for line in out.splitlines() if "Alert=" in line]
                self.assertEqual(alerts, lines)


class MachineStatus(unittest.TestCase):
    """Needs the test product with guest protection: only there does the
    word show the management agent's absence."""

    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVG")
        self.daemon.start()
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()
        self.reader = self.daemon.client()
        self.addCleanup(self.reader.close)
        self.reader.connection_check(component=CLI_ID, name="cli", timeout=WAIT)

    def word(self):
        self.reader.send(SECURITY, handle=3)
        return self.reader.wait_for(SECURITY, WAIT).word(6)

    def wait_for_bit(self, expected):
        sandboxed.wait_for(lambda: self.word() & AGENT_MISSING == expected,
                           "agent bit %#x" % expected)

    def request(self, client, sequence, value, mask):
        client.send(MACHINE, component=getattr(client, "component", 0),
                    words={6: value, 7: 0, 8: sequence & 0xFFFFFFFF, 9: sequence >> 32,
                           10: mask, 11: 0})

    def test_only_the_management_agent_sets_its_bit(self):
        self.assertEqual(self.word() & AGENT_MISSING, AGENT_MISSING)

        address = daemon_client.socket_address(self.daemon.block().socket_name)
        gui = self.daemon.client()
        self.addCleanup(gui.close)
        gui.connection_check(component=GUI, name="gui", timeout=WAIT)
        nobody = Adopted(connect_as(NOBODY, address))
        self.addCleanup(nobody.close)
        nobody.connection_check(component=CLI_ID, name="cli", timeout=WAIT)
        for refused in (gui, nobody):
            self.request(refused, 1, 0, AGENT_MISSING)
            self.assertTrue(is_error_reply(refused.wait_for(MACHINE, WAIT)))
        self.assertEqual(self.word() & AGENT_MISSING, AGENT_MISSING, "nothing changed")

        first = Agent.connect(self.daemon, "mdm", timeout=WAIT)
        self.addCleanup(first.close)
        self.request(first, 1, 0, AGENT_MISSING)
        self.wait_for_bit(0)

        second = Agent.connect(self.daemon, "mdm", timeout=WAIT)
        second.close_seen(self.daemon.scanner_pid())
        self.assertEqual(self.word() & AGENT_MISSING, 0, "another agent connection is open")
        first.close_seen(self.daemon.scanner_pid())
        self.assertEqual(self.word() & AGENT_MISSING, AGENT_MISSING, "the last one closed")


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
