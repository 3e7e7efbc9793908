#!/usr/bin/python3
"""Checks the daemon test harness itself: in the root sandbox's daemon mode
it builds an installation, starts a fake agent from the library directory,
reaches the fake daemon through its discovery block, sends a system-log
line, runs a recording power command and adds an account; outside, it
checks that the machine's accounts are as they were.

Usage: harness_test.py --build-dir DIR"""

import argparse
import hashlib
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402

SANDBOX = os.path.join(SOURCE, "tests", "sandbox", "run-in-sandbox.sh")
FAKE_DAEMON = os.path.join(SOURCE, "tests", "fake_daemon", "fake_daemon.py")
ACCOUNT_FILES = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow")
USER = "trov-harness"
WAIT = 30  # a safety net against a hung test, never a measurement
BUILD_DIR = None


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def records(path):
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in read(path).decode().splitlines()]


class Tree(unittest.TestCase):
    def setUp(self):
        install_tree.clear()
        self.addCleanup(install_tree.clear)

    def test_layout_and_variants(self):
        tree = install_tree.build_tree(BUILD_DIR, "TROVA", 1234, agents=["probe"])
        for directory in install_tree.DIRECTORIES:
            self.assertTrue(os.path.isdir(directory), directory)
        record = read(tree.pkgid)
        self.assertEqual(len(record), 256)
        self.assertEqual(record[0:8], b"ZPKGID1\0")
        self.assertEqual(record[8:40].rstrip(b"\0"), b"TROVA")
        self.assertEqual(struct.unpack_from("<II", record, 64), (0x10205, 1234))
        self.assertEqual(record[208:], bytes(48))
        self.assertTrue(os.access(tree.daemon, os.X_OK))
        self.assertTrue(os.access(tree.scache, os.X_OK))
        self.assertTrue(os.access(tree.agents["probe"], os.X_OK))
        self.assertTrue(any(n.endswith(".dat") and len(n) > 4 for n in os.listdir(tree.modules)))
        self.assertEqual(os.listdir(tree.share), [])

        install_tree.clear()
        tree = install_tree.build_tree(BUILD_DIR, pkgid=False, daemon=False, modules=False,
                                       modules_tar=True)
        self.assertFalse(os.path.exists(tree.pkgid))
        self.assertFalse(os.path.exists(tree.daemon))
        self.assertEqual(os.listdir(tree.modules), [])
        self.assertEqual(os.listdir(install_tree.CACHE), [])
        self.assertTrue(os.path.getsize(os.path.join(tree.share, "modules.tar")) > 0)

    def test_refuses_paths_that_are_not_private_tmpfs(self):
        line = "%d 1 0:1 / %s rw %s - %s none rw\n"
        cases = {
            "the machine's disk": [(r, "", "ext4") for r in install_tree.PRIVATE_ROOTS],
            "a shared tmpfs": [(r, "shared:7", "tmpfs") for r in install_tree.PRIVATE_ROOTS],
            "one path missing": [(r, "", "tmpfs") for r in install_tree.PRIVATE_ROOTS[1:]],
        }
        for case, mounts in cases.items():
            with self.subTest(case), tempfile.NamedTemporaryFile("w") as info:
                for i, (root, tag, fstype) in enumerate(mounts):
                    info.write(line % (i + 10, root, tag, fstype))
                info.flush()
                with self.assertRaises(install_tree.NotPrivate):
                    install_tree.check_private(info.name)


class FakeAgent(unittest.TestCase):
    def setUp(self):
        install_tree.clear()
        self.addCleanup(install_tree.clear)
        self.tree = install_tree.build_tree(BUILD_DIR, agents=["probe", "other"])
        self.record = os.path.join(tempfile.mkdtemp(), "agents")
        self.env = dict(os.environ, FAKE_AGENT_RECORD=self.record)

    def test_records_how_it_was_started(self):
        subprocess.run(["useradd", "--no-create-home", USER], check=True)
        user = subprocess.run(["id", "-u", USER], capture_output=True, text=True, check=True)
        uid = int(user.stdout)
        gid = int(subprocess.run(["id", "-g", USER], capture_output=True, text=True).stdout)

        def switch():
            os.setgroups([gid, 4])
            os.setresgid(gid, 0, gid)
            os.setresuid(uid, 0, uid)

        agent = subprocess.run([self.tree.agents["probe"], "-x", "two words"], env=self.env,
                               preexec_fn=switch)
        self.assertEqual(agent.returncode, 0)
        [record] = records(self.record)
        self.assertEqual(record["argv"], [self.tree.agents["probe"], "-x", "two words"])
        self.assertEqual(record["ppid"], os.getpid())
        # exec sets the saved ids to the effective ones.
        self.assertEqual(record["uid"], [uid, 0, 0])
        self.assertEqual(record["gid"], [gid, 0, 0])
        self.assertEqual(sorted(record["groups"]), sorted([gid, 4]))

    def test_exit_signal_and_delay_per_agent(self):
        env = dict(self.env, FAKE_AGENT_EXIT="3", FAKE_AGENT_EXIT_trov_other="5")
        self.assertEqual(subprocess.run([self.tree.agents["probe"]], env=env).returncode, 3)
        self.assertEqual(subprocess.run([self.tree.agents["other"]], env=env).returncode, 5)
        self.assertEqual(subprocess.run([self.tree.agents["other"], "--exit=7"], env=env).returncode, 7)
        raised = subprocess.run([self.tree.agents["probe"], "--signal=USR1"], env=env)
        self.assertEqual(raised.returncode, -signal.SIGUSR1)

        waiting = subprocess.Popen([self.tree.agents["probe"]], env=dict(env, FAKE_AGENT_DELAY="-1"))
        wait_for(lambda: any(r["pid"] == waiting.pid for r in records(self.record)),
                 "the waiting agent's record")
        self.assertIsNone(waiting.poll())
        waiting.send_signal(signal.SIGTERM)
        self.assertEqual(waiting.wait(WAIT), -signal.SIGTERM)
        self.assertEqual(len(records(self.record)), 5)


class Discovery(unittest.TestCase):
    def setUp(self):
        install_tree.clear()
        self.addCleanup(install_tree.clear)
        self.tree = install_tree.build_tree(BUILD_DIR)

    def start_fake_daemon(self, name):
        daemon = subprocess.Popen(
            [sys.executable, FAKE_DAEMON, "--daemon-path", self.tree.daemon, "--socket", "@" + name],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(daemon.wait, WAIT)
        self.addCleanup(daemon.stdin.close)
        self.assertEqual(daemon.stdout.readline().strip(), "ready")
        return daemon

    def test_fake_daemon_block_and_connection_check(self):
        daemon = self.start_fake_daemon("trov-harness")
        block = daemon_client.read_block(self.tree.daemon)
        self.assertEqual(block.status["size"], 512)
        self.assertEqual(block.status["cuid"], 0)
        self.assertEqual(block.status["cpid"], daemon.pid)
        self.assertEqual(block.status["mode"], 0o644)
        self.assertTrue(block.abstract)
        self.assertEqual(block.printable_name, "trov-harness")
        self.assertEqual(block.version, 0x10205)
        self.assertEqual(block.pid, daemon.pid)

        with daemon_client.Client.from_block(self.tree.daemon) as client:
            self.assertEqual(client.peer_credentials()[:2], (daemon.pid, 0))
            reply = client.connection_check(handle=77, component=0x2000600, name="harness")
            self.assertEqual((reply.type, reply.handle), (1, 77))

    def test_no_block_without_a_daemon(self):
        self.assertIsNone(daemon_client.read_block(self.tree.daemon))
        with self.assertRaises(ConnectionRefusedError):
            daemon_client.Client.from_block(self.tree.daemon)

    def test_messages_carry_texts_and_descriptors(self):
        name = b"\0trov-harness-frames"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
            listener.bind(name.ljust(108, b"\0"))
            listener.listen(1)
            with daemon_client.Client(name + b"\0") as client:
                peer, _ = listener.accept()
                with peer:
                    read_end, write_end = os.pipe()
                    client.send(2048, fd=write_end, handle=9, component=0x2000600, name="ctl",
                                words={6: 4}, strings={7: "text"})
                    os.close(write_end)
                    data, fds, _, _ = socket.recv_fds(peer, 4096, 4)
                    got = daemon_client.Message(data, fds[0])
                    self.assertEqual(got.words[0], len(data))
                    self.assertEqual(got.words[1], 2048 | 0x100000)
                    self.assertEqual((got.type, got.handle, got.word(3), got.word(6)),
                                     (2048, 9, 0x2000600, 4))
                    self.assertEqual((got.string(4), got.string(7), got.string(5)),
                                     ("ctl", "text", None))
                    os.write(got.fd, b"through the descriptor")
                    os.close(got.fd)
                    self.assertEqual(os.read(read_end, 100), b"through the descriptor")

                    socket.send_fds(peer, [daemon_client.frame(5, handle=1)
                                           + daemon_client.frame(6, handle=2, with_fd=True)],
                                    [read_end])
                    os.close(read_end)
                    answer = client.wait_for(6, WAIT)
                    self.assertEqual(answer.handle, 2)
                    self.assertGreaterEqual(answer.fd, 0)
                    os.close(answer.fd)
                with self.assertRaises(EOFError):
                    client.receive(WAIT)


class Machine(unittest.TestCase):
    def test_system_log_lines_are_collected(self):
        token = "harness-line-%d" % os.getpid()
        subprocess.run(["logger", "-t", "trov_harness", token], check=True)
        log = os.environ["TROV_SANDBOX_SYSLOG"]
        line = wait_for(lambda: [l for l in read(log).decode().splitlines() if token in l],
                        "the logged line")
        self.assertIn("trov_harness", line[0])

    def test_power_commands_only_record(self):
        for name in ("halt", "reboot", "shutdown"):
            # Never run a command that is not the sandbox's recorder.
            self.assertIn(b"Sandbox recorder", read("/sbin/" + name))
        subprocess.run(["/sbin/reboot", "-f"], check=True)
        subprocess.run(["/sbin/shutdown", "-h", "now"], check=True)
        self.assertEqual(read(os.environ["TROV_SANDBOX_POWER_LOG"]).decode().splitlines(),
                         ["/sbin/reboot -f", "/sbin/shutdown -h now"])

    def test_accounts_change_only_inside(self):
        subprocess.run(["useradd", "--no-create-home", USER + "-2"], check=True)
        self.assertIn(b"\n%s-2:" % USER.encode(), read("/etc/passwd"))


def account_digests():
    return {path: hashlib.sha256(read(path)).hexdigest() for path in ACCOUNT_FILES
            if os.path.exists(path)}


def main():
    global BUILD_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--inside", action="store_true")
    args, rest = parser.parse_known_args()
    BUILD_DIR = args.build_dir
    if args.inside:
        unittest.main(argv=[sys.argv[0]] + rest)
    before = account_digests()
    status = subprocess.run([SANDBOX, "--daemon", "/usr/bin/python3", os.path.abspath(__file__),
                             "--inside", "--build-dir", BUILD_DIR] + rest).returncode
    after = account_digests()
    if before != after:
        sys.exit("the machine's accounts changed: %s" % sorted(
            p for p in set(before) | set(after) if before.get(p) != after.get(p)))
    sys.exit(status)


if __name__ == "__main__":
    main()
