#!/usr/bin/env python3
"""The catalogue signing key: made in the build tree, compiled in as its
public part only, and used by tests to sign catalogues of their own.

  generate --private PEM                 a DSA-1024/SHA-1 key (mode 0600) unless present
  source --key PEM --out CPP             the public numbers and key id as C++
  public --key PEM                       p q g y and the key id, hex, one a line
  sign --key PEM --in FILE               r and s (hex) of DSA/SHA-1 over FILE's bytes
"""
import argparse
import hashlib
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    if b"PRIVATE" in data:
        return serialization.load_pem_private_key(data, None).public_key()
    return serialization.load_pem_public_key(data)


def numbers(key):
    n = key.public_numbers()
    pn = n.parameter_numbers
    return [pn.p.to_bytes(128, "big"), pn.q.to_bytes(20, "big"),
            pn.g.to_bytes(128, "big"), n.y.to_bytes(128, "big")]


def key_id(key):
    # Low 8 bytes of the SHA-1 of the public key's DER form: stable per key.
    der = key.public_bytes(serialization.Encoding.DER,
                           serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha1(der).digest()[-8:]


def generate(args):
    if os.path.exists(args.private):
        return
    key = dsa.generate_private_key(1024)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    fd = os.open(args.private, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)


def c_array(name, data):
    body = ", ".join("0x%02x" % b for b in data)
    return "extern const u8 %s[%d] = {%s};\n" % (name, len(data), body)


def source(args):
    key = load(args.key)
    names = ["keydata0", "keydata1", "keydata2", "keydata3"]
    text = "// Generated from the build's catalogue public key.\n"
    text += '#include "daemon/legacy/catalogue/builtin_key.h"\n\n'
    for name, data in zip(names, numbers(key)):
        text += c_array(name, data)
    text += c_array("keydata_id", key_id(key))
    with open(args.out, "w") as f:
        f.write(text)


def public(args):
    key = load(args.key)
    for data in numbers(key) + [key_id(key)]:
        print(data.hex())


def sign(args):
    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    with open(args.input, "rb") as f:
        message = f.read()
    r, s = decode_dss_signature(key.sign(message, hashes.SHA1()))
    print("%x" % r)
    print("%x" % s)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("generate")
    p.add_argument("--private", required=True)
    p = sub.add_parser("source")
    p.add_argument("--key", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("public")
    p.add_argument("--key", required=True)
    p = sub.add_parser("sign")
    p.add_argument("--key", required=True)
    p.add_argument("--in", dest="input", required=True)
    args = parser.parse_args()
    {"generate": generate, "source": source, "public": public, "sign": sign}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
