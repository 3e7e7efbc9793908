#!/usr/bin/env python3
"""Python's integers and python3-cryptography as the reference for the
fixed-width kit's tests.

  arith FILE                 one result line per case line of FILE:
                               mul A B -> A*B;  divmod A B -> Q R
                               powmod B E M -> B^E mod M
                               inverse A M -> A^-1 mod M, or "none"
  numbers --key PEM          p q g y x of a DSA private key, hex, one a line
  sign --key PEM --count N   N lines "message r s": random messages signed
                             with DSA/SHA-1
  verify --key PEM FILE      "1" or "0" per line "digest r s" of FILE
All numbers are hexadecimal."""
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import utils


def load(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def arith(path):
    with open(path) as f:
        for line in f:
            op, *values = line.split()
            n = [int(v, 16) for v in values]
            if op == "mul":
                print("%x" % (n[0] * n[1]))
            elif op == "divmod":
                print("%x %x" % divmod(n[0], n[1]))
            elif op == "powmod":
                print("%x" % pow(n[0], n[1], n[2]))
            elif op == "inverse":
                try:
                    print("%x" % pow(n[0], -1, n[1]))
                except ValueError:
                    print("none")
            else:
                sys.exit("unknown operation " + op)


def numbers(path):
    n = load(path).private_numbers()
    pn = n.public_numbers.parameter_numbers
    for v in (pn.p, pn.q, pn.g, n.public_numbers.y, n.x):
        print("%x" % v)


def sign(path, count):
    key = load(path)
    for _ in range(count):
        message = os.urandom(1 + os.urandom(1)[0])
        r, s = utils.decode_dss_signature(key.sign(message, hashes.SHA1()))
        print("%s %x %x" % (message.hex(), r, s))


def verify(path, cases):
    public = load(path).public_key()
    with open(cases) as f:
        for line in f:
            digest, r, s = line.split()
            signature = utils.encode_dss_signature(int(r, 16), int(s, 16))
            try:
                public.verify(signature, bytes.fromhex(digest), utils.Prehashed(hashes.SHA1()))
                print("1")
            except InvalidSignature:
                print("0")


def main(argv):
    if argv[0] == "arith":
        arith(argv[1])
    elif argv[0] == "numbers":
        numbers(argv[2])
    elif argv[0] == "sign":
        sign(argv[2], int(argv[4]))
    elif argv[0] == "verify":
        verify(argv[2], argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
