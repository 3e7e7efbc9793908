#!/usr/bin/python3
"""URL checks of the real trov_daemon of the build tree (the test product
TROVT with protocol scanning, our scanner module, a black list that notifies
and a white list in the imported settings) in the root sandbox's daemon
mode: a root client's check of a black-listed URL is blocked, logged in
urllog.dat and announced to a desktop client; a client without privileges
gets the error reply for checks and reports and the log does not change;
the proxy agent running as the daemon's configured user is served, and the
lists hold however a URL writes the host.

Usage: url_check_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from scache_daemon_test import client_as, NOBODY, CLI_ID  # noqa: E402

BUILD_DIR = None
DATA = install_tree.MODULES
GUI = 0x200010F
PROXY = 0x2000115
URL_CHECK = 61
URL_REPORT = 62
LIST_HIT = 68
REFUSED = 0x1510007B
USER_LISTS = 0x200
ENGINE_BLACK_LIST = 0x1A0
ALLOWED = 0
BLOCKED_KIND2 = 2
ENGINE_BLOCKED = 4
BLACK_LIST_KIND = 2
BLACK_URL = "http://black.test/page"
# Under the host our scanner module's engine black-lists.
WHITE_HOST = "www.blacklist.trov.test"
ADDRESS = struct.pack("<HH", 6, 0) + bytes([127, 0, 0, 1, 0x1F, 0x90]) + bytes(20)


def records(name):
    """The bodies of a log file's records."""
    dump = os.path.join(BUILD_DIR, "tests", "daemon", "disklog_dump")
    done = subprocess.run([dump, os.path.join(DATA, name)], capture_output=True, timeout=WAIT,
                          check=True)
    return [bytes.fromhex(json.loads(line)["body"]) for line in done.stdout.decode().splitlines()]


def check_fields(url):
    """A kind-2 check of url from user and group 0."""
    return {"words": {6: 2, 12: 5, 13: 6},
            "strings": {11: url, 14: ADDRESS, 15: "0", 16: "0", 17: "via test"}}


def logged(body):
    """A URL-log record's URL and verdict."""
    header = struct.unpack_from("<8I", body)
    text = body[header[2]:]
    end = next(i for i in range(0, len(text), 2) if text[i:i + 2] == b"\0\0")
    return text[:end].decode("utf-16-le"), header[3]


def error_event(reply):
    """The event id of an error reply's record, or None for another reply."""
    if reply.word(5) != 24 or len(reply.data) < 24 + 28:
        return None
    body = struct.unpack_from("<I", reply.data, 24 + 12)[0]
    return struct.unpack_from("<I", reply.data, 24 + body + 8)[0]


class UrlCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(
            BUILD_DIR, product="TROVT", agents=["proxy"],
            settings={"plugins.proxy.enabled": True,
                      "plugins.proxy.protoscan.common.web_protection_enabled": True,
                      "plugins.proxy.url_black": {"enable": True, "notify": True,
                                                  "url": ["black.test"]},
                      "plugins.proxy.url_white": {"enable": True, "notify": False,
                                                  "url": [WHITE_HOST + "."]}})
        cls.daemon.start()
        cls.daemon.wait_started(agent="proxy")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()

    def client(self, uid=0, kind=CLI_ID):
        client = client_as(self.daemon, uid)
        self.addCleanup(client.close)
        client.connection_check(component=kind, name="url_test", timeout=WAIT)
        return client

    def check(self, client, kind, handle, url=BLACK_URL):
        client.send(URL_CHECK, handle=handle, component=kind, **check_fields(url))
        return client.wait_for(URL_CHECK, WAIT)

    def assert_blocked(self, reply):
        self.assertIsNone(error_event(reply))
        self.assertEqual([reply.word(n) for n in (0, 6, 7, 8)], [36 + 28, BLOCKED_KIND2, 36, 28])
        record = struct.unpack_from("<7I", reply.data, 36)
        self.assertEqual(record, (16, 0, USER_LISTS, 0, 0, 0, 0))

    def assert_logged(self, before, url):
        rows = wait_for(lambda: len(records("urllog.dat")) > len(before) and records("urllog.dat"),
                        "the URL-log record")
        self.assertEqual(rows[:len(before)], before)
        self.assertEqual(len(rows), len(before) + 1)
        body = rows[-1]
        header = struct.unpack_from("<8I", body)
        self.assertEqual((header[0], header[3]), (32, USER_LISTS))
        self.assertIn((url + "\0").encode("utf-16-le"), body)
        self.assertIn("root\0".encode("utf-16-le"), body)
        self.assertEqual(body[header[6]:], ADDRESS[:4 + 6])

    def test_a_roots_check_of_a_black_listed_url_is_blocked_logged_and_announced(self):
        gui = self.client(kind=GUI)
        before = records("urllog.dat")
        self.assert_blocked(self.check(self.client(), CLI_ID, 11))
        self.assert_logged(before, BLACK_URL)
        hit = gui.wait_for(LIST_HIT, WAIT)
        kind = struct.unpack_from("<I", hit.data, 24)[0]
        url = hit.data[28:].split(b"\0", 1)[0].decode()
        self.assertEqual((kind, url), (BLACK_LIST_KIND, BLACK_URL))
        self.assertEqual(hit.data[28 + len(url) + 1:], ADDRESS[:30])

    def test_a_client_without_privileges_is_refused_and_nothing_is_logged(self):
        stranger = self.client(NOBODY)
        before = records("urllog.dat")
        refused = self.check(stranger, CLI_ID, 21)
        self.assertEqual(error_event(refused), REFUSED)
        stranger.send(URL_REPORT, handle=22, component=CLI_ID, words={7: 9},
                      strings={6: "http://reported.test/"})
        self.assertEqual(error_event(stranger.wait_for(URL_REPORT, WAIT)), REFUSED)
        # The root client's check behind them is the first thing logged.
        self.assert_blocked(self.check(self.client(), CLI_ID, 23, url=BLACK_URL + "/root"))
        self.assert_logged(before, BLACK_URL + "/root")

    def test_the_proxy_agent_under_the_configured_user_is_served(self):
        before = records("urllog.dat")
        proxy = self.client(NOBODY, kind=PROXY)
        self.assert_blocked(self.check(proxy, PROXY, 31, url=BLACK_URL + "/proxy"))
        self.assert_logged(before, BLACK_URL + "/proxy")

    def test_the_lists_hold_however_the_url_writes_the_host(self):
        # (URL, reply code); a blocked URL's record carries its verdict.
        rows = [
            ("http://black.test./p", BLOCKED_KIND2),
            ("http://user:pw@black.test/p", BLOCKED_KIND2),
            ("http://BLACK.test:8080/p", BLOCKED_KIND2),
            ("http://bl%61ck.test/p", BLOCKED_KIND2),
            ("http://notblack.test/p", ALLOWED),
            ("http://black.test.example/p", ALLOWED),
            # The engine's verdict, and the white list's entry written with
            # a trailing dot winning over it.
            ("http://blacklist.trov.test/p", ENGINE_BLOCKED),
            ("http://%s/p" % WHITE_HOST, ALLOWED),
            ("http://WWW.blacklist.trov.test.:8080/p", ALLOWED),
            # A host a browser refuses is on no white list; a tab is not
            # there at all.
            ("http://%s%%2F.evil.test/p" % WHITE_HOST, ENGINE_BLOCKED),
            ("http:\t//black.test/p", BLOCKED_KIND2),
            # Last: once its record is there, so are the ones before it.
            ("http://a.black.test/p", BLOCKED_KIND2),
        ]
        before = records("urllog.dat")
        proxy = self.client(NOBODY, kind=PROXY)
        for handle, (url, code) in enumerate(rows, 40):
            with self.subTest(url=url):
                reply = self.check(proxy, PROXY, handle, url=url)
                self.assertIsNone(error_event(reply))
                self.assertEqual(reply.word(6), code)
        blocked = [(url, ENGINE_BLACK_LIST if code == ENGINE_BLOCKED else USER_LISTS)
                   for url, code in rows if code != ALLOWED]
        bodies = wait_for(lambda: blocked[-1] in map(logged, records("urllog.dat")[len(before):])
                          and records("urllog.dat"), "the last URL's record")
        self.assertEqual(bodies[:len(before)], before)
        self.assertEqual([logged(body) for body in bodies[len(before):]], blocked)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
