#!/usr/bin/env python3
"""Cross-checks the property-list readers and the XML writer against Python's
plistlib: random trees written by plistlib as XML and as binary are read by
plist_probe, and its XML output must load back to the same tree."""
import datetime
import math
import plistlib
import random
import subprocess
import sys

PROBE = sys.argv[1]
ROUNDS = 25
ALPHABET = "abcXYZ019 _-.&<>\"'\t\n\u00e9\u00a9\u20ac\u4e2d"


def text(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 12)))


def scalar(rng, binary):
    kinds = ["str", "int", "bool", "bytes"] + ([] if binary else ["float", "date"])
    kind = rng.choice(kinds)
    if kind == "str":
        return text(rng)
    if kind == "int":
        return rng.choice([0, 1, -1, 255, 256, 65535, 65536, 2**31, 2**32, 2**63 - 1, -(2**63),
                           rng.randint(-(2**63), 2**63 - 1)])
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "bytes":
        return bytes(rng.randrange(256) for _ in range(rng.randint(0, 40)))
    if kind == "float":
        return rng.choice([0.0, -0.5, 0.1, 1e-7, rng.uniform(-1e6, 1e6)])
    start = datetime.datetime(1970, 1, 1)
    return start + datetime.timedelta(seconds=rng.randint(0, 4102444800))


def tree(rng, binary, depth=0):
    roll = rng.random()
    if depth < 4 and roll < 0.25:
        return {text(rng): tree(rng, binary, depth + 1) for _ in range(rng.randint(0, 5))}
    if depth < 4 and roll < 0.45:
        return [tree(rng, binary, depth + 1) for _ in range(rng.randint(0, 5))]
    return scalar(rng, binary)


def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, float):
        return isinstance(b, float) and math.isclose(a, b, rel_tol=0, abs_tol=1.5e-6)
    if isinstance(a, datetime.datetime):
        return isinstance(b, datetime.datetime) and abs((a - b).total_seconds()) < 1
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(same, a, b))
    return type(a) is type(b) and a == b


def probe(document):
    run = subprocess.run([PROBE, "xml"], input=document, capture_output=True, check=False)
    if run.returncode != 0:
        raise AssertionError("probe refused: %s" % run.stderr.decode(errors="replace"))
    return run.stdout


def main():
    rng = random.Random(20261214)
    failures = 0
    for round_ in range(ROUNDS):
        for fmt in (plistlib.FMT_XML, plistlib.FMT_BINARY):
            value = tree(rng, fmt == plistlib.FMT_BINARY)
            document = plistlib.dumps(value, fmt=fmt)
            try:
                back = plistlib.loads(probe(document))
            except Exception as error:  # report every failing tree, then fail
                print("round %d %s: %s\n%r" % (round_, fmt, error, value))
                failures += 1
                continue
            if not same(value, back):
                print("round %d %s differs:\n%r\n%r" % (round_, fmt, value, back))
                failures += 1
    print("%d trees, %d failures" % (2 * ROUNDS, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
