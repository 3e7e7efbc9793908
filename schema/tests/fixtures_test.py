#!/usr/bin/python3
"""Pushes the golden settings fixtures through schema_probe get-set: each
case of fixtures/cases.txt must print its expected file byte for byte or be
refused, and the certificate arrays must hold exactly their bound."""

import concurrent.futures
import os
import subprocess
import sys
import unittest

PROBE = None
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
GET_FAILED = 1

# The byte arrays of certificate data and their largest element counts.
BYTE_ARRAYS = [
    (761680899, 64536),
    (3475396821, 5000),
    (2508911733, 5000),
    (2324558172, 5000),
    (734920903, 5000),
]


def probe(*args, stdin=b""):
    return subprocess.run([PROBE, *args], input=stdin, capture_output=True)


def load_cases():
    cases = []
    with open(os.path.join(FIXTURES, "cases.txt"), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if len(fields) != 4:
                raise ValueError(f"cases.txt:{number}: expected TYPE_ID TYPE_NAME INPUT EXPECTED")
            cases.append((number, *fields))
    return cases


def read_fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


class Fixtures(unittest.TestCase):
    def test_cases(self):
        def run(case):
            _, type_id, _, source, _ = case
            return probe("lookup", type_id, "get"), probe("get-set", type_id, stdin=read_fixture(source))

        cases = load_cases()
        # The probes are independent processes; run them side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = list(pool.map(run, cases))
        for (number, type_id, name, source, expected), (lookup, result) in zip(cases, results):
            with self.subTest(line=number, type=name, input=source):
                self.assertEqual(lookup.stdout.decode(), f"{name}GetEntry\n")
                if expected == "refused":
                    self.assertEqual((result.returncode, result.stdout), (GET_FAILED, b""), result.stderr)
                else:
                    self.assertEqual((result.returncode, result.stdout), (0, read_fixture(expected)), result.stderr)

    def test_every_fixture_is_used(self):
        used = {"cases.txt"}
        for _, _, _, source, expected in load_cases():
            used.update({source, expected})
        self.assertEqual(set(os.listdir(FIXTURES)) - used, set())

    def test_byte_arrays_hold_their_bound(self):
        for type_id, bound in BYTE_ARRAYS:
            for count in (bound, bound + 1):
                with self.subTest(type_id=type_id, count=count):
                    text = ("[" + ",".join(str(i % 256 - 128) for i in range(count)) + "]\n").encode()
                    result = probe("get-set", str(type_id), stdin=text)
                    if count == bound:
                        self.assertEqual((result.returncode, result.stdout), (0, text))
                    else:
                        self.assertEqual((result.returncode, result.stdout), (GET_FAILED, b""))


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
