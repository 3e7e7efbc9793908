#!/usr/bin/python3
"""URL checks of hosts written as one "xn--" label, from the proxy agent's
connection to the real trov_daemon of the test product with protocol
scanning, in the root sandbox's daemon mode: labels that decode to 10 up to
300 000 code points, each placed in front of those before it, are each
answered within a few seconds; a host of DNS size is still decoded (the
black list names it in Unicode), and the scanner still answers after them.

Usage: host_names_daemon_test.py --build-dir DIR [TEST...]"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from scache_daemon_test import client_as, NOBODY, CLI_ID  # noqa: E402
from url_check_daemon_test import check_fields, error_event  # noqa: E402

BUILD_DIR = None
PROXY = 0x2000115
URL_CHECK = 61
ALLOWED = 0
BLOCKED_KIND2 = 2
FIRST_POINT = 0x4E00
# A liveness bound on each answer, far above what a check takes.
ANSWER_WITHIN = 5


def adapt(delta, points, first):
    """The bias after a delta (RFC 3492, section 6.1)."""
    delta = delta // 700 if first else delta // 2
    delta += delta // points
    k = 0
    while delta > 35 * 26 // 2:
        delta //= 35
        k += 36
    return k + 36 * delta // (delta + 38)


def each_in_front(count):
    """The Punycode of the points FIRST_POINT + count - 1 down to
    FIRST_POINT: each goes in front of those decoded before it. Written from
    its deltas (the first reaches FIRST_POINT, the t-th is t - 1), as the
    general encoder takes time in the square of the count."""
    digits = "abcdefghijklmnopqrstuvwxyz0123456789"
    out = []
    bias = 72
    for t in range(1, count + 1):
        delta = FIRST_POINT - 0x80 if t == 1 else t - 1
        q = delta
        k = 36
        while True:
            threshold = 1 if k <= bias else 26 if k >= bias + 26 else k - bias
            if q < threshold:
                break
            out.append(digits[threshold + (q - threshold) % (36 - threshold)])
            q = (q - threshold) // (36 - threshold)
            k += 36
        out.append(digits[q])
        bias = adapt(delta, t, t == 1)
    return "".join(out)


def points(count):
    return "".join(chr(FIRST_POINT + count - 1 - k) for k in range(count))


class HostNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(
            BUILD_DIR, product="TROVT", agents=["proxy"],
            settings={"plugins.proxy.enabled": True,
                      "plugins.proxy.protoscan.common.web_protection_enabled": True,
                      "plugins.proxy.url_black": {"enable": True, "notify": False,
                                                  "url": [points(10) + ".test"]}})
        cls.daemon.start()
        cls.daemon.wait_started(agent="proxy")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()

    def client(self, uid, kind):
        client = client_as(self.daemon, uid)
        self.addCleanup(client.close)
        client.connection_check(component=kind, name="host_names", timeout=running_daemon.WAIT)
        return client

    def check(self, client, handle, url):
        client.send(URL_CHECK, handle=handle, component=PROXY, **check_fields(url))
        reply = client.wait_for(URL_CHECK, ANSWER_WITHIN)
        self.assertIsNone(error_event(reply))
        return reply.word(6)

    def test_long_labels_are_answered_and_the_scanner_still_answers(self):
        for count in (10, 1000):
            self.assertEqual(each_in_front(count), points(count).encode("punycode").decode())
        proxy = self.client(NOBODY, PROXY)
        rows = [(10, BLOCKED_KIND2), (1000, ALLOWED), (30000, ALLOWED), (100000, ALLOWED),
                (300000, ALLOWED)]
        for handle, (count, code) in enumerate(rows, 10):
            with self.subTest(points=count):
                url = "http://xn--%s.test/p" % each_in_front(count)
                self.assertEqual(self.check(proxy, handle, url), code)
        # The scanner still answers, the proxy agent and a new client alike.
        self.assertEqual(self.check(proxy, 20, "http://xn--%s.test/q" % each_in_front(10)),
                         BLOCKED_KIND2)
        self.assertEqual(self.check(proxy, 21, "http://other.test/"), ALLOWED)
        self.client(0, CLI_ID)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
