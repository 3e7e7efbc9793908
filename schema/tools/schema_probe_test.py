#!/usr/bin/python3
"""Runs schema_probe on its command-line cases: registry look-ups by id and
operation, and JSON round trips through a type's "get" and "set"."""

import subprocess
import sys
import unittest

PROBE = None

# (arguments, standard input, expected standard output, expected status)
CASES = [
    (["lookup", "4293524090", "set"], "", "JsonWriteUInt16\n", 0),
    (["lookup", "1645530171", "free"], "", "StringListFreeEntry\n", 0),
    (["lookup", "901924565", "free"], "", "JsonReleaseStringAlt\n", 0),
    (["lookup", "901924565", "get"], "", "StringAltAlias1FromJson\n", 0),
    (["get-set", "1645530171"], '["a","","\u00fc"]', '["a","","\u00fc"]\n', 0),
    (["get-set", "1645530171"], '["a",5]\n', "", 1),
    (["get-set", "1645530171"], "{}", "", 1),
    (["get-set", "2375151563"], "[]", "[]\n", 0),
    (["get-set", "504279065"], '{"other":1,"mac_address":"00:11"}', '{"mac_address":"00:11"}\n', 0),
    (["get-set", "504279065"], '["mac_address"]', "", 1),
    (["get-set", "2031118639"], '{"url":null}', "", 1),
    (["get-set", "2735963892"], '"' + "x" * 31 + '"', '"' + "x" * 31 + '"\n', 0),
    (["get-set", "2735963892"], '"' + "x" * 32 + '"', "", 1),
    (["get-set", "901924565"], '"\u00e9"', '"\u00e9"\n', 0),
    (["get-set", "901924565"], "5", "", 1),
    (["get-set", "2365478815"], '"A"', '"A"\n', 0),
    (["get-set", "2365478815"], "300", '","\n', 0),
    (["get-set", "2365478815"], "456", "200\n", 0),
    (["lookup", "-1443206", "free"], "", "JsonReleaseUInt16\n", 0),
    (["lookup", "4293524090", "get"], "", "JsonReadUInt16\n", 0),
    (["lookup", "2324007016", "set"], "", "JsonWriteBool\n", 0),
    (["lookup", "0", "get"], "", "SettingsTypeUnknown\n", 0),
    (["lookup", "1", "get"], "", "null\n", 0),
    (["lookup", "2324007016", "GET"], "", "null\n", 0),
    (["lookup", "-1", "free"], "", "null\n", 0),
    (["get-set", "247377489"], "4294967295\n", "-1\n", 0),
    (["get-set", "3400686817"], "-1\n", "4294967295\n", 0),
    (["get-set", "247377489"], "3.0\n", "", 1),
    (["get-set", "2324007016"], "1\n", "true\n", 0),
    (["get-set", "2324007016"], "null", "false\n", 0),
    (["get-set", "2418459245"], "300", "", 1),
    (["get-set", "1923729245"], "-9223372036854775808", "-9223372036854775808\n", 0),
    (["get-set", "0"], "1", "", 1),
    (["get-set", "1"], "1", "", 3),
    (["get-set", "247377489"], "{", "", 4),
    (["lookup", "4294967296", "get"], "", "", 64),
    (["lookup", "12x", "get"], "", "", 64),
    (["get-set"], "", "", 64),
]


class Probe(unittest.TestCase):
    def test_cases(self):
        for args, stdin, stdout, status in CASES:
            with self.subTest(args=args, stdin=stdin):
                result = subprocess.run([PROBE, *args], input=stdin, capture_output=True, encoding="utf-8")
                self.assertEqual((result.stdout, result.returncode), (stdout, status), result.stderr)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
