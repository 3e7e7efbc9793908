"""The real trov_daemon of the build tree, running inside the root sandbox's
daemon mode (tests/daemon/sandboxed.py): the manager, its real scanner and
its agents over an installation built by install_tree.

    daemon = running_daemon.RunningDaemon(build_dir, settings={...})
    daemon.start()               # foreground manager; start(daemonize=True) forks
    daemon.wait_started()        # the scanner serves and the agents run
    with daemon.client() as c:   # daemon_client.Client on the scanner's socket
        ...
    daemon.stop()                # SIGTERM to the manager -> its status

Everything it starts is ended by stop() or, after a failed test, by
kill_leftovers(). Only for use inside the sandbox: install_tree refuses to
write anywhere else."""

import itertools
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
from sandboxed import wait_for  # noqa: E402

WAIT = 60  # a safety net against a hung test, never a measurement
PIDFILE = "/run/trov_daemon.pid"
LAUNCH = install_tree.LOGS + "/launch.dump"
SOCKET = "/run/trov_scan.sock"
RESTRICTED_USER = "daemon.settings.general.restricted_user"
DAEMONIZED = "ZORVS_DAEMON_RUN"
DISCOVERY_PROJECT = 50
# What trov_scache needs to serve; its port on 127.0.0.1.
SCACHE_SETTINGS = {"enabled": 1, "port": 3310, "cache_entries": 1000, "hmac_key": "test key",
                   "loglevel": 1, "syslog_class": 7}
EVENT_QUEUE_PROJECT = 51


def launch_lines():
    """The launch log's messages, without time and process."""
    if not os.path.exists(LAUNCH):
        return []
    with open(LAUNCH) as f:
        return [line.split(": ", 2)[2] for line in f.read().splitlines()]


def syslog():
    """What the sandbox's /dev/log received so far."""
    path = os.environ.get("TROV_SANDBOX_SYSLOG", "")
    if not path or not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


_SETTLE_MARKS = itertools.count()


def syslog_settled(mark=0):
    """What /dev/log received from offset mark on, once everything sent to
    it before this call is written: a line sent now comes after the lines
    of processes that have ended, so waiting for it waits for them."""
    token = "syslog-settled-%d-%d" % (os.getpid(), next(_SETTLE_MARKS))
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as log:
        log.sendto(token.encode(), "/dev/log")
    text = wait_for(lambda: token in syslog()[mark:] and syslog(), "the system log's " + token)
    before = text[mark:text.index(token, mark)]
    return before[:before.rfind("\n") + 1]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def parent_of(pid):
    """The parent of a live process, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, TypeError, ValueError, IndexError):
        return None


def memory_bytes(pid, field):
    """A memory figure of /proc/PID/status in bytes: "VmRSS" (resident now)
    or "VmHWM" (the peak since start or the last reset)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no %s for %d" % (field, pid))


def ipc_key(project):
    """ftok of the installed daemon program with project, as a signed int."""
    st = os.stat(install_tree.DAEMON)
    key = ((project & 0xFF) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)
    return struct.unpack("i", struct.pack("I", key))[0]


def ipc_ids(kind, project):
    """Ids of the System V objects of kind ("shm" or "msg") under the key."""
    key = ipc_key(project)
    ids = []
    with open("/proc/sysvipc/" + kind) as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[0]) == key:
                ids.append(int(fields[1]))
    return ids


def build_setting(build_dir, name):
    """A value of the build tree's CMake cache, None when absent."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    return None


def kill_leftovers():
    """Ends every trov_ process of the sandbox (after a failed test)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in (1, os.getpid()):
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read()
        except OSError:
            continue
        if b"trov_" in command:
            try:
                os.kill(int(entry), signal.SIGKILL)
            except ProcessLookupError:
                pass


class RunningDaemon:
    """One installation and the daemon on it. settings: dotted keys written
    through the daemon's settings import before the start (the scanner's
    socket, the scan-cache agent and the restricted user have defaults).
    agents: names installed as fake agents instead of the real programs;
    programs: built programs put into the library directory (install_tree)."""

    def __init__(self, build_dir, settings=None, product="TROV", user="nobody", agents=(),
                 programs=()):
        self.build_dir = build_dir
        self.program = os.path.join(build_dir, "daemon", "main", "trov_daemon")
        self.settings = {"daemon.settings.general.sock_path": SOCKET,
                         "daemon.settings.general.restricted_user": user}
        self.settings.update({"plugins.scache." + key: value
                              for key, value in SCACHE_SETTINGS.items()})
        self.settings.update(settings or {})
        self.product = product
        self.agents = list(agents)
        self.programs = list(programs)
        self.process = None
        self.tree = None
        self.syslog_mark = 0

    def install(self):
        """Builds the tree and imports the settings."""
        install_tree.clear()
        for path in (PIDFILE, LAUNCH):
            if os.path.exists(path):
                os.unlink(path)
        self.tree = install_tree.build_tree(self.build_dir, product=self.product,
                                            agents=self.agents, programs=self.programs)
        dump = "/run/settings.json"
        # No write names root as the restricted user; a test that runs the
        # agents as root stores it the way a file edited by hand would.
        as_root = self.settings.get(RESTRICTED_USER) == "root"
        settings = dict(self.settings, **({RESTRICTED_USER: "nobody"} if as_root else {}))
        with open(dump, "w") as f:
            json.dump(settings, f)
        done = subprocess.run([self.tree.daemon, "--import-dumpcfg", dump], capture_output=True,
                              timeout=WAIT, env=self.environment(False))
        if done.returncode != 0:
            raise RuntimeError("settings import: %d %s" % (done.returncode, done.stderr))
        if as_root:
            store = os.path.join(install_tree.CONFIG, "confeng.json")
            with open(store) as f:
                tree = json.load(f)
            tree["daemon"]["settings"]["general"]["restricted_user"] = "root"
            # The last good generation too: a start takes a file that differs
            # from it only as the settings check would, and that never takes
            # root.
            for path in (store, store + ".last-good"):
                with open(path, "w") as f:
                    json.dump(tree, f)

    def environment(self, foreground, **extra):
        env = dict(os.environ, **extra)
        env.pop(DAEMONIZED, None)
        if foreground:
            env[DAEMONIZED] = "1"
        return env

    def start(self, daemonize=False, args=(), **env):
        """Installs (unless done) and starts the installed program as the
        manager: in the foreground (self.process is the manager), or
        daemonised (self.process is the launcher, which returns at once)."""
        if self.tree is None:
            self.install()
        self.syslog_mark = len(syslog())
        self.process = subprocess.Popen([self.tree.daemon] + list(args),
                                        env=self.environment(not daemonize, **env),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        return self.process

    def syslog(self):
        """What the system log received since the start."""
        return syslog()[self.syslog_mark:]

    def manager_pid(self):
        """The foreground manager, or the one the pid file names."""
        if self.process and self.process.poll() is None:
            return self.process.pid
        with open(PIDFILE) as f:
            return int(f.read())

    def block(self):
        """The discovery block (daemon_client.Block), or None."""
        return daemon_client.read_block(install_tree.DAEMON)

    def scanner_pid(self):
        block = self.block()
        return block.pid if block else None

    def wait_started(self, agent="scache"):
        """Waits until the scanner listens and agent (None: none) runs;
        returns the launch log's lines."""
        wait_for(lambda: "threads start" in launch_lines(), "the scanner's main loop")
        wait_for(self.answers_ping, "the scanner's answer")
        # Right after a restart the last run's launch log and discovery
        # block may still be there. The manager clears the log before it
        # starts its scanner: once the block names this manager's scanner,
        # the log is this run's.
        wait_for(lambda: self.started_here(self.scanner_pid()), "this manager's scanner")
        if agent:
            wait_for(lambda: any(line.startswith("starting agent %s pid" % agent)
                                 for line in launch_lines()), "agent %s" % agent)
        return launch_lines()

    def started_here(self, pid):
        """Whether pid is a child of the running manager."""
        try:
            return pid is not None and parent_of(pid) == self.manager_pid()
        except (OSError, ValueError):
            return False

    def answers_ping(self):
        try:
            with self.client() as client:
                return client.connection_check(timeout=WAIT) is not None
        except (OSError, EOFError, TimeoutError):
            return False

    def client(self):
        """A new connection to the scanner's socket."""
        return daemon_client.Client.from_block(install_tree.DAEMON)

    def stop(self):
        """SIGTERM to the manager; its status when it is this test's child."""
        pid = self.manager_pid()
        os.kill(pid, signal.SIGTERM)
        try:
            if self.process and self.process.pid == pid:
                return self.process.wait(WAIT)
            wait_for(lambda: not alive(pid), "the manager's end")
            return None
        except (subprocess.TimeoutExpired, AssertionError) as late:
            # The launch log's last lines say which child the manager waits for.
            raise AssertionError("the manager did not end: %s; its launch log ends with %s" % (
                late, launch_lines()[-6:])) from None


class DaemonTestCase(unittest.TestCase):
    """The tests of a class share one running daemon of `product`, with
    `settings` over the test defaults, `user` as its restricted user and
    `agents` started, given `start_env` in its environment; it is started
    before the first test, once `started_agent` is up, and stopped after
    the last. A subclass names the build tree through build_dir()."""
    product = "TROV"
    settings = None
    user = "nobody"
    agents = ()
    start_env = {}
    started_agent = "scache"

    @classmethod
    def build_dir(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.daemon = RunningDaemon(cls.build_dir(), product=cls.product, settings=cls.settings,
                                   user=cls.user, agents=cls.agents)
        try:
            cls.daemon.start(**cls.start_env)
            cls.daemon.wait_started(agent=cls.started_agent)
        except BaseException:
            kill_leftovers()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            kill_leftovers()
