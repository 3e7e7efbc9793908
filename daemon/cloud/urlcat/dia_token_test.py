#!/usr/bin/python3
"""The categorisation client's access token against an independent
computation: SHA-1 of the key (each group of four bytes reversed) and the
serial (least significant byte first); the digest's words reversed; the
first ten bytes reversed; base32, lower case, without fill.
Usage: dia_token_test.py DIA_TOKEN_PROBE"""

import base64
import hashlib
import random
import struct
import subprocess
import sys


def swap_words(data):
    out = bytearray(data)
    for i in range(0, len(data) - len(data) % 4, 4):
        out[i:i + 4] = data[i:i + 4][::-1]
    return bytes(out)


def token(key, serial):
    digest = hashlib.sha1(swap_words(key) + struct.pack("<I", serial)).digest()
    first10 = swap_words(digest)[:10]
    return base64.b32encode(first10[::-1]).decode().lower().rstrip("=")


def main():
    rng = random.Random(20261214)
    cases = [(bytes(20), 0), (b"\x01\x02\x03", 5)]
    cases += [(bytes(rng.randrange(256) for _ in range(rng.choice([1, 4, 19, 20, 23, 64]))),
               rng.randrange(2 ** 32)) for _ in range(200)]
    stdin = "".join("%s %d\n" % (key.hex(), serial) for key, serial in cases)
    out = subprocess.run([sys.argv[1]], input=stdin, capture_output=True, text=True,
                         check=True).stdout.split()
    expected = [token(key, serial) for key, serial in cases]
    bad = [(c, o, e) for c, o, e in zip(cases, out, expected) if o != e]
    if len(out) != len(expected) or bad:
        sys.exit("token mismatch: %r" % bad[:3])
    print("%d tokens agree" % len(out))


if __name__ == "__main__":
    main()
