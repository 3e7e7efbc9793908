"""OpenPGP packet encoding for the signer: headers, multiprecision integers,
public-key, user-ID, one-pass, literal and signature packets, and the
digests that signatures are made over."""

import hashlib
import struct

TAG_SIGNATURE = 2
TAG_ONE_PASS = 4
TAG_PUBLIC_KEY = 6
TAG_MARKER = 10
TAG_LITERAL = 11
TAG_USER_ID = 13
TAG_CERTIFICATE = 15

PK_RSA = 1
PK_DSA = 17

HASHES = {
    "sha1": (2, hashlib.sha1),
    "sha224": (11, hashlib.sha224),
    "sha256": (8, hashlib.sha256),
    "sha384": (9, hashlib.sha384),
    "sha512": (10, hashlib.sha512),
}

SUB_CREATED = 2
SUB_ISSUER = 16


def header(tag, length, form="new"):
    """A packet header in the new form (shortest length encoding) or the old
    form (smallest length type)."""
    if form == "new":
        first = bytes([0xC0 | tag])
        if length < 192:
            return first + bytes([length])
        if length < 8384:
            length -= 192
            return first + bytes([192 + (length >> 8), length & 0xFF])
        return first + b"\xff" + struct.pack(">I", length)
    if tag > 15:
        raise ValueError("the old header form holds tags up to 15")
    if length < 0x100:
        return bytes([0x80 | tag << 2 | 0, length])
    if length < 0x10000:
        return bytes([0x80 | tag << 2 | 1]) + struct.pack(">H", length)
    return bytes([0x80 | tag << 2 | 2]) + struct.pack(">I", length)


def packet(tag, body, form="new"):
    return header(tag, len(body), form) + body


def mpi(value):
    bits = value.bit_length()
    return struct.pack(">H", bits) + value.to_bytes((bits + 7) // 8, "big")


def subpacket(kind, data):
    length = len(data) + 1
    if length < 192:
        prefix = bytes([length])
    elif length < 8384:
        length -= 192
        prefix = bytes([192 + (length >> 8), length & 0xFF])
    else:
        prefix = b"\xff" + struct.pack(">I", length)
    return prefix + bytes([kind]) + data


class PublicKeyPacket:
    """A version-4 public key: algorithm, creation time and its integers
    (RSA n, e; DSA p, q, g, y)."""

    def __init__(self, algorithm, created, integers):
        self.algorithm = algorithm
        self.created = created
        self.integers = integers

    def body(self):
        head = struct.pack(">BIB", 4, self.created, self.algorithm)
        return head + b"".join(mpi(v) for v in self.integers)

    def fingerprint(self):
        body = self.body()
        return hashlib.sha1(b"\x99" + struct.pack(">H", len(body)) + body).digest()

    def key_id(self):
        return self.fingerprint()[12:]

    def hashed_form(self):
        """The key as a certification hashes it."""
        body = self.body()
        return b"\x99" + struct.pack(">H", len(body)) + body

    @staticmethod
    def parse(data):
        """The first public-key packet of a packet sequence (new or old
        header form), as gpg --export or genkey writes it."""
        pos = 0
        while pos < len(data):
            tag, length, start = read_header(data, pos)
            if tag == TAG_PUBLIC_KEY:
                return PublicKeyPacket._parse_body(data[start:start + length])
            pos = start + length
        raise ValueError("no public-key packet")

    @staticmethod
    def _parse_body(body):
        version, created, algorithm = struct.unpack(">BIB", body[:6])
        if version != 4:
            raise ValueError("public-key packet version %d, not 4" % version)
        count = {PK_RSA: 2, PK_DSA: 4}.get(algorithm)
        if count is None:
            raise ValueError("public-key algorithm %d is neither RSA nor DSA" % algorithm)
        pos, integers = 6, []
        for _ in range(count):
            bits = struct.unpack(">H", body[pos:pos + 2])[0]
            size = (bits + 7) // 8
            integers.append(int.from_bytes(body[pos + 2:pos + 2 + size], "big"))
            pos += 2 + size
        return PublicKeyPacket(algorithm, created, integers)


def read_header(data, pos):
    """(tag, body length, body start) of the packet at pos."""
    first = data[pos]
    if not first & 0x80:
        raise ValueError("not a packet header")
    if first & 0x40:
        tag, l1 = first & 0x3F, data[pos + 1]
        if l1 < 192:
            return tag, l1, pos + 2
        if l1 < 224:
            return tag, ((l1 - 192) << 8) + data[pos + 2] + 192, pos + 3
        if l1 == 255:
            return tag, struct.unpack(">I", data[pos + 2:pos + 6])[0], pos + 6
        raise ValueError("partial body lengths are not read")
    tag, kind = (first >> 2) & 0x0F, first & 3
    if kind == 3:
        raise ValueError("indeterminate lengths are not read")
    size = 1 << kind
    length = int.from_bytes(data[pos + 1:pos + 1 + size], "big")
    return tag, length, pos + 1 + size


def user_id_hashed_form(user_id):
    return b"\xb4" + struct.pack(">I", len(user_id)) + user_id


class Signature:
    """A signature packet under construction. The caller chooses the version
    and where the issuer subpacket goes, hashes the signed material with
    digest_input() and fills in the values."""

    def __init__(self, version, sig_type, pk_algorithm, hash_id, issuer, created):
        self.version = version
        self.sig_type = sig_type
        self.pk_algorithm = pk_algorithm
        self.hash_id = hash_id
        self.issuer = issuer
        self.created = created
        self.hashed = [subpacket(SUB_CREATED, struct.pack(">I", created))]
        self.unhashed = []
        self.hash_left = b"\0\0"
        self.values = []

    def place_issuer(self, where):
        """where: "unhashed", "hashed", "none" or "critical" (flagged critical
        in the unhashed area, which readers do not take as the issuer)."""
        if where == "hashed":
            self.hashed.append(subpacket(SUB_ISSUER, self.issuer))
        elif where == "unhashed":
            self.unhashed.append(subpacket(SUB_ISSUER, self.issuer))
        elif where == "critical":
            self.unhashed.append(subpacket(SUB_ISSUER | 0x80, self.issuer))

    def trailer(self):
        """The bytes hashed after the signed material."""
        if self.version == 3:
            return struct.pack(">BI", self.sig_type, self.created)
        hashed = b"".join(self.hashed)
        head = struct.pack(">BBBBH", self.version, self.sig_type, self.pk_algorithm,
                           self.hash_id, len(hashed)) + hashed
        return head + struct.pack(">BBI", self.version, 0xFF, len(head))

    def body(self, mpis=None):
        """The packet body; mpis, when given, replaces the encoded values."""
        if mpis is None:
            mpis = b"".join(mpi(v) for v in self.values)
        if self.version == 3:
            head = struct.pack(">BBBI", 3, 5, self.sig_type, self.created) + self.issuer
            head += struct.pack(">BB", self.pk_algorithm, self.hash_id)
        elif self.version < 3:
            head = bytes([self.version])
        else:
            hashed = b"".join(self.hashed)
            unhashed = b"".join(self.unhashed)
            head = struct.pack(">BBBBH", self.version, self.sig_type, self.pk_algorithm,
                               self.hash_id, len(hashed)) + hashed
            head += struct.pack(">H", len(unhashed)) + unhashed
        return head + self.hash_left + mpis


def one_pass(sig_type, hash_id, pk_algorithm, key_id, nested=1):
    return struct.pack(">BBBB", 3, sig_type, hash_id, pk_algorithm) + key_id + bytes([nested])


def literal(payload, name=b"", date=0, fmt=b"b"):
    return fmt + bytes([len(name)]) + name + struct.pack(">I", date) + payload
