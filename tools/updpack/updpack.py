#!/usr/bin/python3
"""Writes an update package: the "[update_info]" header, the data marker and
the payload, signed with the signer tool when a signing key is given; or a
stand-in module file, the payload that our engine's packages carry.

  updpack.py --payload FILE --out FILE [--set KEY=VALUE]...
             [--signer PREFIX --root PREFIX --name USER_ID]
  updpack.py module-file --out FILE --type NAME --version TEXT --build N
             [--base N] [--x64] [--body TEXT] [--body-size N]

filesize and crc are computed from the payload; the remaining switches
write packages that are wrong in one respect, for the reader's tests.

A stand-in module file (little-endian): "TROVSTUB", the type name and the
version text NUL-padded to 32 bytes each (a NUL within them), u32 build,
u32 flags (bit 0: 64-bit), u32 base build, then the body."""

import argparse
import os
import struct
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


MODULE_MAGIC = b"TROVSTUB"
MODULE_TEXT_BYTES = 32
MODULE_64BIT = 1


def module_file_bytes(type_name, version, build, base, x64, body):
    fields = []
    for text in (type_name, version):
        raw = text.encode("ascii")
        if len(raw) >= MODULE_TEXT_BYTES:
            raise ValueError("%r is longer than %d characters" % (text, MODULE_TEXT_BYTES - 1))
        fields.append(raw.ljust(MODULE_TEXT_BYTES, b"\0"))
    if not type_name:
        raise ValueError("a module file needs a type name")
    flags = MODULE_64BIT if x64 else 0
    return MODULE_MAGIC + fields[0] + fields[1] + struct.pack("<III", build, flags, base) + body


def module_file_main(argv):
    p = argparse.ArgumentParser(prog="updpack.py module-file",
                                description="Writes a stand-in module file.")
    p.add_argument("--out", required=True)
    p.add_argument("--type", required=True, help="module type name, ASCII, at most 31 characters")
    p.add_argument("--version", required=True, help="version text, ASCII, at most 31 characters")
    p.add_argument("--build", type=int, required=True)
    p.add_argument("--base", type=int, default=0, help="the build this file applies to")
    p.add_argument("--x64", action="store_true", help="a 64-bit module")
    p.add_argument("--body", default="", help="text after the header")
    p.add_argument("--body-size", type=int, default=0, help="filler bytes after the body text")
    args = p.parse_args(argv)
    for name in ("build", "base"):
        if not 0 <= getattr(args, name) <= 0xFFFFFFFF:
            p.error("--%s must fit in 32 bits" % name)
    try:
        data = module_file_bytes(args.type, args.version, args.build, args.base, args.x64,
                                 args.body.encode() + b"m" * args.body_size)
    except ValueError as e:
        p.error(str(e))
    write(args.out, data)
    return 0


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    if sys.argv[1:2] == ["module-file"]:
        return module_file_main(sys.argv[2:])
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
