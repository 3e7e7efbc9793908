#!/usr/bin/python3
"""Writes an update package: the "[update_info]" header, the data marker and
the payload, signed with the signer tool when a signing key is given.

  updpack.py --payload FILE --out FILE [--set KEY=VALUE]...
             [--signer PREFIX --root PREFIX --name USER_ID]

filesize and crc are computed from the payload; the remaining switches
write packages that are wrong in one respect, for the reader's tests."""

import argparse
import os
import subprocess
import sys
import tempfile
import zlib

HEADER_TAG = b"[update_info]"
DATA_MARKER = b"[update_data]\r\n\x1a"
SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "signer", "trov_signer.py")


def package_bytes(args, payload):
    entries = []
    for item in args.set:
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise ValueError("--set needs KEY=VALUE: %s" % item)
        entries.append((key, value))
    filesize = len(payload) if args.filesize is None else args.filesize
    crc = zlib.crc32(payload) if args.crc is None else args.crc
    entries += [("filesize", str(filesize)), ("crc", str(crc))]
    tag, marker = HEADER_TAG, DATA_MARKER
    if args.upper:
        tag, marker = tag.upper(), marker.upper()
    header = tag + b"\r\n" + b"".join(b"%s=%s\r\n" % (k.encode(), v.encode()) for k, v in entries)
    marker += b"" if args.no_marker_zero else b"\0"
    return args.lead.encode() + header + marker + payload + b"\0" * args.trail


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--payload", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--set", action="append", default=[], help="a header line KEY=VALUE")
    p.add_argument("--signer", help="key pair prefix of the package-signing key")
    p.add_argument("--root", help="key pair prefix of the root that certifies it")
    p.add_argument("--name", default="", help="user ID of the certificate")
    p.add_argument("--python", default=sys.executable, help="Python that runs the signer tool")
    p.add_argument("--filesize", type=int, help="filesize written in place of the payload's length")
    p.add_argument("--crc", type=int, help="crc written in place of the payload's CRC-32")
    p.add_argument("--upper", action="store_true", help="header tag and data marker in upper case")
    p.add_argument("--no-marker-zero", action="store_true", help="leave out the marker's zero byte")
    p.add_argument("--lead", default="", help="text written before the header")
    p.add_argument("--trail", type=int, default=0, help="zero bytes written after the payload")
    args = p.parse_args()
    if args.root and not args.signer:
        p.error("--root needs --signer")

    with open(args.payload, "rb") as f:
        data = package_bytes(args, f.read())
    if not args.signer:
        write(args.out, data)
        return 0
    out_dir = os.path.dirname(os.path.abspath(args.out))
    with tempfile.NamedTemporaryFile(dir=out_dir, prefix=".updpack.") as unsigned:
        unsigned.write(data)
        unsigned.flush()
        command = [args.python, "-B", SIGNER, "sign", "--signer", args.signer, "--name", args.name,
                   "--in", unsigned.name, "--out", args.out]
        if args.root:
            command += ["--root", args.root]
        return subprocess.run(command).returncode


if __name__ == "__main__":
    sys.exit(main())
