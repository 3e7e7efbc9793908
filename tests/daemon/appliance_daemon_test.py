#!/usr/bin/python3
"""The appliance's own updates against the real daemon in the root
sandbox's daemon mode, with the sandbox's tool recorder at /usr/bin/yum
and at /usr/bin/curl, where it passes each run on to Debian's curl.

On the appliance product (TROVA): who may ask for a check or a download,
119's reply, 127 reaching the console clients; the operating-system check
with yum's exit statuses, its output as the list, its environment holding
only the proxy variable, and a switch change making the daemon check by
itself.

On the test-only appliance that also offers product updates and the
version check (TROVP): the product check over metadata signed with the
build's repository key on a loopback nginx and the status bits, a bad
signature changing nothing, 126's download checked against the digest,
switching the feature off, the proxy's credentials reaching curl on its
input only (tinyproxy with Basic authentication); request 42 against the
version service's stand-in at the build's host name, mapped to 127.0.0.1
on port 80 by the sandbox's hosts file: the posted document against
appliance_version_request.xml, the reply of appliance_version_reply.xml,
written by hand.

Usage: appliance_daemon_test.py --build-dir DIR [TEST...]"""

import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scheduler_daemon_test  # noqa: E402
from feature_daemon_test import write  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
CLI_ID = 0x2000101
CONSOLE_ID = 0x2000604
DAEMON_ID = 0x2000600
OTHER_USER = 4242  # neither root nor the daemon's restricted user
VERSION, CHECK, LIST, DOWNLOAD, REFRESH, SECURITY = 42, 118, 119, 126, 127, 2052
DOWNLOAD_FAILED = 0x14100001
REFUSED = 0x1510007B  # the dispatcher's refusal, Reason EPERM
CHECK_FAILED, METADATA_FAILED = 0x15100186, 0x15100196
CURL_FAILED = 0x15100197
SYSTEM_UPDATES_BIT, PRODUCT_UPDATE_BIT = 0x10000, 0x8000
YUM, CURL = "/usr/bin/yum", "/usr/bin/curl"
YUM_ARGS = [YUM, "-q", "-d", "0", "-e", "0", "--rpmverbosity", "error", "check-update"]
PACKAGE_ID = "com.zorv.apps.business.trov.linux"
PACKAGE_DIR = PACKAGE_ID.replace(".", "/")
REPOSITORY_PORT, PROXY_PORT = 8080, 3128
SIGNER = os.path.join(sandboxed.SOURCE, "tools", "signer", "trov_signer.py")
VERSION_SERVICE = os.path.join(sandboxed.SOURCE, "daemon", "update", "testdata",
                               "version_service.py")
VERSION_REQUEST = os.path.join(HERE, "appliance_version_request.xml")
VERSION_REPLY = os.path.join(HERE, "appliance_version_reply.xml")
NO_PROXY = {"use": 0, "server": {"address": "", "port": 3128,
                                 "credentials": {"username": "", "password": ""}}}


def build_setting(name):
    """A value of the build tree's CMake cache, None when absent."""
    return running_daemon.build_setting(BUILD_DIR, name)


def error_event(reply):
    """The event id of an error reply's record, None for another message."""
    if reply.word(5) != 24 or len(reply.data) < 24 + 28:
        return None
    body = struct.unpack_from("<I", reply.data, 24 + 12)[0]
    return struct.unpack_from("<I", reply.data, 24 + body + 8)[0]


def strings(message, offset, count):
    """count NUL-terminated texts from offset."""
    return [text.decode() for text in message.data[offset:].split(b"\0")[:count]] if offset else []


def tool_runs(tool):
    """The recorder's records of tool, oldest first."""
    with open(os.path.join(os.environ["TROV_SANDBOX_TOOLS"], "log")) as f:
        return [r for r in map(json.loads, f) if r["tool"] == tool]


def tool_control(tool, name, text):
    path = os.environ["TROV_SANDBOX_TOOLS"] + tool
    with open(os.path.join(path, name), "w") as f:
        f.write(text)


def yum_answers(stdout="", stderr="", status=0):
    """What the recorded yum prints and returns from now on. Its run count
    is writable by all: the scanner runs it as the restricted user."""
    tool_control(YUM, "runs", json.dumps([{"stdout": stdout, "stderr": stderr, "status": status}]))
    tool_control(YUM, "runs.count", "0")
    os.chmod(os.environ["TROV_SANDBOX_TOOLS"] + YUM + "/runs.count", 0o666)


def own_environment(record):
    """A recorded environment, less what the recorder adds to an empty one:
    its shell's PWD and its interpreter's C.UTF-8 locale."""
    added = {"PWD": None, "LC_CTYPE": "C.UTF-8"}
    return {k: v for k, v in record["env"].items()
            if k not in added or added[k] not in (None, v)}


class Server:
    """A program serving on loopback inside the sandbox's network."""

    def __init__(self, argv, port, log):
        self.log = open(log, "wb")
        self.process = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        sandboxed.wait_for(lambda: self.listening(port), "port %d" % port)

    def listening(self, port):
        if self.process.poll() is not None:
            raise AssertionError("%s ended: %d" % (self.process.args[0], self.process.returncode))
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", port)) == 0

    def stop(self):
        self.process.terminate()
        self.process.wait(WAIT)
        self.log.close()


def tinyproxy(directory, extra=""):
    """tinyproxy on PROXY_PORT, logging to directory/tinyproxy.log."""
    os.makedirs(directory, exist_ok=True)
    conf = os.path.join(directory, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 8\n"
                'LogFile "%s/tinyproxy.log"\nLogLevel Info\n%s' % (PROXY_PORT, directory, extra))
    return Server(["/usr/bin/tinyproxy", "-d", "-c", conf], PROXY_PORT,
                  os.path.join(directory, "out"))


def proxy_settings(port, user="", password=""):
    return {"daemon.settings.proxy": {
        "use": 1, "server": {"address": "127.0.0.1", "port": port,
                             "credentials": {"username": user, "password": password}}}}


class Repository:
    """The product repository: a loopback nginx over a directory whose
    metadata files are signed with a key of tools/signer. With chunked, every
    answer comes without a length, in chunks (nginx's SSI filter drops it)."""

    def __init__(self, scratch, chunked=False):
        self.scratch = scratch
        self.root = os.path.join(scratch, "www")
        os.makedirs(self.root)
        os.makedirs(os.path.join(scratch, "temp"))
        conf = os.path.join(scratch, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off; master_process off; worker_processes 1;\n"
                    "error_log %(d)s/error.log; pid %(d)s/nginx.pid;\n"
                    "events { worker_connections 64; }\nhttp {\n"
                    "  client_body_temp_path %(d)s/temp; proxy_temp_path %(d)s/temp;\n"
                    "  fastcgi_temp_path %(d)s/temp; uwsgi_temp_path %(d)s/temp;\n"
                    "  scgi_temp_path %(d)s/temp;\n"
                    "  server { listen 127.0.0.1:%(p)d; root %(d)s/www;\n"
                    "           access_log %(d)s/access.log; %(c)s}\n}\n"
                    % {"d": scratch, "p": REPOSITORY_PORT,
                       "c": "ssi on; ssi_types *; " if chunked else ""})
        self.server = Server(["/usr/sbin/nginx", "-p", scratch, "-c", conf, "-e",
                              os.path.join(scratch, "error.log")],
                             REPOSITORY_PORT, os.path.join(scratch, "nginx.out"))

    def serve(self, path, data):
        file = os.path.join(self.root, "repo", path)
        os.makedirs(os.path.dirname(file), exist_ok=True)
        with open(file, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def serve_signed(self, path, payload, key):
        unsigned = os.path.join(self.scratch, "payload")
        signed = os.path.join(self.scratch, "signed")
        with open(unsigned, "w") as f:
            f.write(payload)
        subprocess.run(["/usr/bin/python3", "-B", SIGNER, "sign", "--signer", key, "--root", key,
                        "--name", build_setting("TROV_SIGNER_NAME_REPOSITORY"), "--in", unsigned,
                        "--out", signed], check=True, timeout=WAIT)
        with open(signed, "rb") as f:
            self.serve(path, f.read())

    def gets(self, path):
        with open(os.path.join(self.scratch, "access.log")) as f:
            return sum('"GET /repo/%s ' % path in line for line in f)


class ApplianceDaemon(unittest.TestCase):
    """One daemon of PRODUCT for the class's tests."""
    PRODUCT = "TROVA"
    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="appliance-test-")
        cls.daemon = running_daemon.RunningDaemon(BUILD_DIR, product=cls.PRODUCT,
                                                  settings=cls.SETTINGS)
        yum_answers()
        tool_control(CURL, "mode", "pass")
        cls.daemon.start()
        cls.daemon.wait_started()

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.process and cls.daemon.process.poll() is None:
            cls.daemon.stop()
        running_daemon.kill_leftovers()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def client(self, uid=0, component=CLI_ID):
        if uid == 0:
            client = self.daemon.client()
        else:
            address = daemon_client.socket_address(self.daemon.block().socket_name)
            client = scheduler_daemon_test.Adopted(
                scheduler_daemon_test.connect_as(uid, address))
        self.addCleanup(client.close)
        client.connection_check(component=component, name="appliance_test", timeout=WAIT)
        return client

    def ask(self, client, request_type, words=None, handle=9):
        client.send(request_type, handle=handle, component=CLI_ID, words=words or {})
        while True:
            reply = client.receive(WAIT)
            if reply.handle == handle:
                return reply

    def ping_after(self, client, handle=77):
        """The next reply after what was sent is the ping's: nothing else came."""
        reply = self.ask(client, 1, handle=handle)
        self.assertEqual(reply.type, 1)

    def listing(self, client):
        """119's packages and product version (None when not given)."""
        reply = self.ask(client, LIST, handle=11)
        self.assertEqual([reply.word(i) for i in (0, 1, 2, 3, 10)],
                         [len(reply.data), LIST, 11, DAEMON_ID, 0])
        packages = strings(reply, reply.word(7), reply.word(8))
        version = strings(reply, reply.word(9), 1)
        return packages, version[0] if version else None

    def wait_listing(self, client, packages, version=None):
        """Polls 119 until it lists packages and version."""
        seen = []

        def matches():
            seen[:] = [self.listing(client)]
            return seen[0] == (packages, version)
        try:
            sandboxed.wait_for(matches, "the list")
        except AssertionError:
            self.assertEqual(seen[0], (packages, version))

    def protection_word(self, client):
        client.send(SECURITY, handle=3)
        return client.wait_for(SECURITY, WAIT).word(6)

    def logged(self, text):
        """Waits for text in what the daemon wrote to the system log."""
        return sandboxed.wait_for(lambda: text in self.daemon.syslog(), repr(text))


class ApplianceRequests(ApplianceDaemon):
    SETTINGS = {"plugins.syscon.system_upd_enabled": 1}

    def test_level_0_is_refused_the_check_and_the_download(self):
        other = self.client(OTHER_USER)
        for request_type, words in ((CHECK, {}), (DOWNLOAD, {6: 1})):
            with self.subTest(request_type):
                runs = len(tool_runs(YUM))
                reply = self.ask(other, request_type, words)
                self.assertEqual((reply.type, error_event(reply)), (request_type, REFUSED), reply)
                self.ping_after(other)
                self.assertEqual(len(tool_runs(YUM)), runs, "nothing ran")

    def test_list_and_download_without_its_bit(self):
        root = self.client()
        listing = self.ask(root, LIST, handle=11)
        self.assertEqual((listing.type, listing.word(0), listing.word(2), listing.word(3)),
                         (LIST, len(listing.data), 11, DAEMON_ID), listing)
        self.assertEqual(listing.word(9), 0, "TROVA offers no product updates")
        before = set(os.listdir("/tmp"))
        refused = self.ask(root, DOWNLOAD, {6: 0}, handle=12)
        self.assertEqual((refused.type, error_event(refused)), (DOWNLOAD, DOWNLOAD_FAILED))
        self.assertEqual(set(os.listdir("/tmp")) - before, set())
        # A request shorter than 28 bytes is ignored.
        root.send(DOWNLOAD, handle=13, component=CLI_ID)
        self.ping_after(root)

    def test_refresh_reaches_the_consoles(self):
        consoles = [self.client(component=CONSOLE_ID) for _ in range(2)]
        root = self.client()
        root.send(REFRESH, handle=14, component=CLI_ID)
        for console in consoles:
            message = console.wait_for(REFRESH, WAIT)
            self.assertEqual([message.word(i) for i in range(6)],
                             [24, REFRESH, 0, DAEMON_ID, 0, 0])
        self.ping_after(root)

    def test_yum_runs_and_what_its_answers_make_of_the_list(self):
        root = self.client()
        listed = ["kernel-2.6.32-754.el6.x86_64", "foo-1.0-1.noarch", "lib-2.0-3.i686",
                  "pkg.src 1.0 base"]
        rows = [
            ("updates waiting", "Updated Packages\r\n\r\nkernel.x86_64  2.6.32-754.el6  updates\r\n"
             "foo.noarch 1.0-1 extra\nlib.i686    2.0-3 base\npkg.src 1.0 base\n", "", 100, listed),
            ("yum fails: the list stays", "", "Cannot find a valid baseurl", 1, listed),
            ("nothing to update", "", "", 0, []),
        ]
        for name, stdout, stderr, status, packages in rows:
            with self.subTest(name):
                runs = len(tool_runs(YUM))
                yum_answers(stdout, stderr, status)
                root.send(CHECK, handle=15, component=CLI_ID)
                sandboxed.wait_for(lambda: len(tool_runs(YUM)) > runs, "a yum run")
                run = tool_runs(YUM)[-1]
                self.assertEqual(run["argv"], YUM_ARGS)
                self.assertEqual(own_environment(run), {}, "no proxy, no variable")
                if stderr:
                    self.logged("Event: 0x%08X Reason: %s" % (CHECK_FAILED, stderr))
                self.wait_listing(root, packages)
                # The word follows the listing on the scanner's own thread.
                want = SYSTEM_UPDATES_BIT if packages else 0
                sandboxed.wait_for(
                    lambda: (self.protection_word(root) & SYSTEM_UPDATES_BIT) == want,
                    "the system-updates bit %#x" % want)

    def test_the_proxy_variable_is_all_of_yums_environment(self):
        root = self.client()
        write(root, proxy_settings(3128, "u", "p w"))
        self.addCleanup(write, root, {"daemon.settings.proxy": NO_PROXY})
        runs = len(tool_runs(YUM))
        root.send(CHECK, handle=16, component=CLI_ID)
        sandboxed.wait_for(lambda: len(tool_runs(YUM)) > runs, "a yum run")
        self.assertEqual(own_environment(tool_runs(YUM)[-1]),
                         {"http_proxy": "http://u:p%20w@127.0.0.1:3128"})

    def test_a_switch_change_makes_the_daemon_check(self):
        root = self.client()
        yum_answers("kernel.x86_64 2.6.32-754.el6 updates\n", "", 100)
        root.send(CHECK, handle=17, component=CLI_ID)
        self.wait_listing(root, ["kernel-2.6.32-754.el6.x86_64"])
        runs = len(tool_runs(YUM))
        # Switched off: the daemon checks by itself, runs nothing, drops the list.
        write(root, {"plugins.syscon.system_upd_enabled": 0})
        self.wait_listing(root, [])
        self.assertEqual(len(tool_runs(YUM)), runs)
        # Switched on again: yum runs without anyone asking.
        write(root, {"plugins.syscon.system_upd_enabled": 1})
        self.wait_listing(root, ["kernel-2.6.32-754.el6.x86_64"])
        self.assertEqual(len(tool_runs(YUM)), runs + 1)


class ProductUpdates(ApplianceDaemon):
    PRODUCT = "TROVP"
    SETTINGS = {"plugins.syscon.updates_enabled": 1, "plugins.syscon.system_upd_enabled": 1,
                "daemon.settings.appliance.repo_url": "http://127.0.0.1:%d/repo" % REPOSITORY_PORT}

    @classmethod
    def setUpClass(cls):
        if build_setting("TROV_TEST_PRODUCTS") != "ON":
            raise unittest.SkipTest("built without the test products")
        if not build_setting("TROV_REPOSITORY_KEY"):
            raise unittest.SkipTest("the build holds only the repository's public key")
        super().setUpClass()
        cls.key = build_setting("TROV_REPOSITORY_KEY")
        cls.repository = Repository(os.path.join(cls.scratch, "repository"))

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "repository"):
            cls.repository.server.stop()
        super().tearDownClass()

    def metadata(self, package, digest=None):
        """Metadata naming package as the first of two 1.2.6.1 records."""
        if digest is None:
            digest = hashlib.sha1(package).hexdigest().upper()
        return json.dumps({"info": [
            {"Version": "1.2.5.10", "Path": "old.rpm", "Hash": "00"},
            {"Version": "1.2.6.1", "Path": "pkg/new.rpm", "Hash": digest},
            {"Version": "1.2.6.1", "Path": "later.rpm", "Hash": "00"}]})

    def publish(self, package, digest=None, key=None):
        self.repository.serve("%s/pkg/new.rpm" % PACKAGE_DIR, package)
        self.repository.serve_signed("info.meta", json.dumps({PACKAGE_ID: "meta/products.json"}),
                                     self.key)
        self.repository.serve_signed("meta/products.json", self.metadata(package, digest),
                                     key or self.key)

    def check(self, client):
        mark = len(self.daemon.syslog())
        runs = len(tool_runs(YUM))
        client.send(CHECK, handle=21, component=CLI_ID)
        # yum runs after the product check: its record marks the check's end.
        sandboxed.wait_for(lambda: len(tool_runs(YUM)) > runs, "the check")
        return self.daemon.syslog()[mark:]

    def temp_entries(self):
        return set(name for name in os.listdir("/tmp") if name.startswith("trov-"))

    def test_product_check_download_and_a_bad_signature(self):
        root = self.client()
        package = b"the product package \x00\xff"
        self.publish(package)
        yum_answers("kernel.x86_64 2.6.32-754.el6 updates\n", "", 100)
        self.addCleanup(yum_answers)
        self.check(root)
        self.wait_listing(root, ["kernel-2.6.32-754.el6.x86_64"], "1.2.6.1")
        bits = SYSTEM_UPDATES_BIT | PRODUCT_UPDATE_BIT
        sandboxed.wait_for(lambda: (self.protection_word(root) & bits) == bits,
                           "both update bits")
        gets = self.repository.gets("%s/pkg/new.rpm" % PACKAGE_DIR)
        reply = self.ask(root, DOWNLOAD, {6: 1}, handle=22)
        self.assertEqual([reply.word(i) for i in range(6)],
                         [len(reply.data), DOWNLOAD, 22, DAEMON_ID, 0, 0])
        directory, file = reply.string(6), reply.string(7)
        self.assertEqual(os.path.dirname(directory), "/tmp")
        self.assertTrue(os.path.basename(directory).startswith("trov-"))
        self.assertEqual(os.stat(directory).st_mode & 0o777, 0o700)
        self.assertEqual(file, directory + "/trov-1.2.6.1.rpm")
        with open(file, "rb") as f:
            self.assertEqual(f.read(), package)
        shutil.rmtree(directory)
        self.assertEqual(self.repository.gets("%s/pkg/new.rpm" % PACKAGE_DIR), gets + 1)

        # Signed with another key: logged, and version and digest stay.
        other = os.path.join(self.scratch, "other")
        subprocess.run(["/usr/bin/python3", "-B", SIGNER, "genkey", "--out", other], check=True,
                       timeout=WAIT)
        self.publish(b"a replaced package", key=other)
        logged = self.check(root)
        self.assertIn("0x%08X" % CHECK_FAILED, logged)
        self.assertIn("0x%08X" % METADATA_FAILED, logged)
        self.assertEqual(self.listing(root)[1], "1.2.6.1")
        self.publish(package)
        reply = self.ask(root, DOWNLOAD, {6: 1}, handle=23)
        self.assertEqual(reply.type, DOWNLOAD)
        self.assertIsNone(error_event(reply), "the kept digest still matches the package")
        shutil.rmtree(reply.string(6))

    def test_downloads_that_fail_leave_no_directory(self):
        root = self.client()
        package = b"checked package"
        digest = hashlib.sha1(package).hexdigest()
        rows = [("wrong digest", "0" * 40, {6: 1}),
                ("39 characters", digest[1:], {6: 1}),
                ("bit 0 clear", digest, {6: 2})]
        for name, stored, words in rows:
            with self.subTest(name):
                self.publish(package, stored)
                self.check(root)
                before = self.temp_entries()
                reply = self.ask(root, DOWNLOAD, words, handle=24)
                self.assertEqual((reply.type, error_event(reply)), (DOWNLOAD, DOWNLOAD_FAILED))
                self.assertEqual(self.temp_entries(), before)

    def test_switched_off_clears_version_and_path(self):
        root = self.client()
        self.publish(b"package")
        self.check(root)
        self.wait_listing(root, [], "1.2.6.1")
        write(root, {"plugins.syscon.updates_enabled": 0})
        self.addCleanup(write, root, {"plugins.syscon.updates_enabled": 1})
        self.wait_listing(root, [], None)
        before = self.temp_entries()
        reply = self.ask(root, DOWNLOAD, {6: 1}, handle=25)
        self.assertEqual(error_event(reply), DOWNLOAD_FAILED, "no path stored")
        self.assertEqual(self.temp_entries(), before)

    def test_curl_gets_the_proxy_credentials_on_its_input_only(self):
        root = self.client()
        proxy = tinyproxy(os.path.join(self.scratch, "proxy"), "BasicAuth puser s3cret\n")
        self.addCleanup(proxy.stop)
        for password, fetched in (("s3cret", True), ("wrong", False)):
            with self.subTest(password):
                write(root, proxy_settings(PROXY_PORT, "puser", password))
                self.addCleanup(write, root, {"daemon.settings.proxy": NO_PROXY})
                gets = self.repository.gets("info.meta")
                runs = len(tool_runs(CURL))
                self.publish(b"through the proxy")
                self.check(root)
                self.assertEqual(self.repository.gets("info.meta") > gets, fetched)
                curls = tool_runs(CURL)[runs:]
                self.assertTrue(curls)
                for run in curls:
                    self.assertNotIn(password, " ".join(run["argv"]))
                    self.assertNotIn("puser", " ".join(run["argv"]))
                    self.assertEqual(run["argv"][-3:-1], ["-K", "-"])
                    self.assertEqual(run["stdin"], 'proxy = "127.0.0.1:%d"\n'
                                     'proxy-user = "puser:%s"\n' % (PROXY_PORT, password))


class VersionCheck(ApplianceDaemon):
    PRODUCT = "TROVP"

    @classmethod
    def setUpClass(cls):
        if build_setting("TROV_TEST_PRODUCTS") != "ON":
            raise unittest.SkipTest("built without the test products")
        super().setUpClass()
        with open("/etc/hosts", "a") as f:
            f.write("127.0.0.1 %s\n" % build_setting("TROV_VERSION_SERVICE_HOST"))
        cls.posted = os.path.join(cls.scratch, "posted")
        cls.reply = os.path.join(cls.scratch, "reply")
        shutil.copyfile(VERSION_REPLY, cls.reply)
        cls.service = Server(["/usr/bin/python3", VERSION_SERVICE, "80", cls.posted, cls.reply],
                             80, os.path.join(cls.scratch, "service.out"))

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "service"):
            cls.service.stop()
        super().tearDownClass()

    def test_the_caller_of_42_learns_of_the_newer_version(self):
        root = self.client()
        reply = self.ask(root, VERSION, handle=31)
        self.assertEqual(reply.words[:3], [len(reply.data), VERSION, 31])
        self.assertEqual(reply.word(6), 1, "1.2.7.3 is newer than 1.2.5.1")
        self.assertEqual([reply.string(i) for i in range(9, 13)],
                         ["1.2.7.3", "48213", "http://download.zorv.example/trov-1.2.7.3.rpm",
                          "Faster updates\nA fixed console\n"])
        # The stand-in writes the path, a line feed, then the posted document.
        with open(self.posted) as f, open(VERSION_REQUEST) as expected:
            self.assertEqual(f.read(), "/versioncheckxml\n" + expected.read())

    def test_a_reply_without_a_version_answers_no_version_data(self):
        root = self.client()
        with open(VERSION_REPLY) as f:
            empty = f.read().replace('VALUE="1.2.7.3"', 'VALUE=""')
        with open(self.reply, "w") as f:
            f.write(empty)
        self.addCleanup(shutil.copyfile, VERSION_REPLY, self.reply)
        reply = self.ask(root, VERSION, handle=33)
        self.assertEqual(reply.words, [52, VERSION, 33] + [0] * 10)

    def test_through_the_proxy(self):
        root = self.client()
        directory = os.path.join(self.scratch, "proxy")
        proxy = tinyproxy(directory)
        self.addCleanup(proxy.stop)
        write(root, proxy_settings(PROXY_PORT))
        self.addCleanup(write, root, {"daemon.settings.proxy": NO_PROXY})
        reply = self.ask(root, VERSION, handle=32)
        self.assertEqual((reply.word(6), reply.string(9)), (1, "1.2.7.3"))
        with open(os.path.join(directory, "tinyproxy.log")) as f:
            self.assertIn("versioncheckxml", f.read())


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=[YUM, CURL])
