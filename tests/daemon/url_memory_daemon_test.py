#!/usr/bin/python3
"""What URL reports and checks cost the real trov_daemon of the test product
with protocol scanning, in the root sandbox's daemon mode: 2 000 reports of
64 KiB and 400 checks of 32 KiB URLs from the proxy agent's connection grow
the scanner's resident memory by less than 32 MiB, and the black and white
lists still block and allow afterwards.

Usage: url_memory_daemon_test.py --build-dir DIR [TEST...]"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from scache_daemon_test import client_as, NOBODY  # noqa: E402
from url_check_daemon_test import check_fields, error_event  # noqa: E402

BUILD_DIR = None
PROXY = 0x2000115
URL_CHECK = 61
URL_REPORT = 62
ALLOWED = 0
BLOCKED_KIND2 = 2
ENGINE_BLOCKED = 4
WHITE_HOST = "www.blacklist.trov.test"
REPORTS, REPORT_BYTES = 2000, 64 << 10
CHECKS, CHECK_BYTES = 400, 32 << 10
GROWTH_BOUND = 32 << 20
# The sanitizer keeps freed blocks aside (256 MiB by default) to catch late
# uses; its share is held to 1 MiB here, so that what is measured is what
# the scanner keeps.
SANITIZER = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"}


def long_url(host, n, size):
    head = "http://%s/%d/" % (host, n)
    return head + "p" * (size - len(head))


class UrlMemory(running_daemon.DaemonTestCase):
    product = "TROVT"
    agents = ["proxy"]
    settings = {"plugins.proxy.enabled": True,
                "plugins.proxy.protoscan.common.web_protection_enabled": True,
                "plugins.proxy.url_black": {"enable": True, "notify": False,
                                            "url": ["black.test"]},
                "plugins.proxy.url_white": {"enable": True, "notify": False,
                                            "url": [WHITE_HOST]}}
    start_env = SANITIZER
    started_agent = "proxy"

    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    def check(self, client, handle, url):
        client.send(URL_CHECK, handle=handle, component=PROXY, **check_fields(url))
        reply = client.wait_for(URL_CHECK, WAIT)
        self.assertIsNone(error_event(reply))
        return reply.word(6)

    def assert_lists_hold(self, proxy, first_handle):
        rows = [("http://black.test/p", BLOCKED_KIND2),
                ("http://a.black.test/p", BLOCKED_KIND2),
                ("http://notblack.test/p", ALLOWED),
                ("http://blacklist.trov.test/p", ENGINE_BLOCKED),
                ("http://%s/p" % WHITE_HOST, ALLOWED)]
        for handle, (url, code) in enumerate(rows, first_handle):
            with self.subTest(url=url):
                self.assertEqual(self.check(proxy, handle, url), code)

    def test_urls_leave_nothing_behind_and_the_lists_still_hold(self):
        proxy = client_as(self.daemon, NOBODY)
        self.addCleanup(proxy.close)
        proxy.connection_check(component=PROXY, name="url_memory", timeout=WAIT)
        self.assert_lists_hold(proxy, 10)
        pid = self.daemon.scanner_pid()
        before = running_daemon.memory_bytes(pid, "VmRSS")

        # Reports have no answer: a ping after each hundred keeps them paced.
        for n in range(REPORTS):
            proxy.send(URL_REPORT, handle=100 + n % 100, component=PROXY, words={7: 9},
                       strings={6: long_url("reported.test", n, REPORT_BYTES)})
            if n % 100 == 99:
                proxy.connection_check(handle=2, component=PROXY, timeout=WAIT)
        for n in range(CHECKS):
            host = "black.test" if n % 2 else "allowed-%d.test" % n
            code = self.check(proxy, 1000 + n, long_url(host, n, CHECK_BYTES))
            self.assertEqual(code, BLOCKED_KIND2 if n % 2 else ALLOWED, n)

        grown = running_daemon.memory_bytes(pid, "VmRSS") - before
        print("scanner resident memory: %.1f MiB before, grown by %.1f MiB after %d reports "
              "of %d KiB and %d checks of %d KiB" % (before / 2**20, grown / 2**20, REPORTS,
                                                     REPORT_BYTES >> 10, CHECKS,
                                                     CHECK_BYTES >> 10), file=sys.stderr)
        self.assertLess(grown, GROWTH_BOUND)
        self.assertEqual(self.daemon.scanner_pid(), pid)
        self.assert_lists_hold(proxy, 20)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
