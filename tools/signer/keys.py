"""Key pairs of the signer: generation, the private key file (PKCS #8 PEM,
mode 0600) beside its public-key packet, and signing a finished digest."""

import os
import tempfile
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, padding, rsa, utils

import openpgp

HASH_CLASSES = {
    "sha1": hashes.SHA1,
    "sha224": hashes.SHA224,
    "sha256": hashes.SHA256,
    "sha384": hashes.SHA384,
    "sha512": hashes.SHA512,
}


def write_file(path, data, mode):
    """Writes through a temporary file in the same folder and a rename, so a
    reader never sees a partial file; the file gets mode before any byte."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".signer.")
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


class KeyPair:
    def __init__(self, private, public):
        self.private = private
        self.public = public

    @staticmethod
    def generate(algorithm, bits, created):
        if algorithm == "rsa":
            private = rsa.generate_private_key(public_exponent=65537, key_size=bits)
            numbers = private.public_key().public_numbers()
            public = openpgp.PublicKeyPacket(openpgp.PK_RSA, created, [numbers.n, numbers.e])
        else:
            private = dsa.generate_private_key(key_size=bits)
            numbers = private.public_key().public_numbers()
            params = numbers.parameter_numbers
            public = openpgp.PublicKeyPacket(openpgp.PK_DSA, created,
                                             [params.p, params.q, params.g, numbers.y])
        return KeyPair(private, public)

    @staticmethod
    def load(prefix):
        with open(prefix + ".key", "rb") as f:
            private = serialization.load_pem_private_key(f.read(), password=None)
        with open(prefix + ".pub", "rb") as f:
            public = openpgp.PublicKeyPacket.parse(f.read())
        return KeyPair(private, public)

    def save(self, prefix):
        pem = self.private.private_bytes(serialization.Encoding.PEM,
                                         serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption())
        write_file(prefix + ".key", pem, 0o600)
        write_file(prefix + ".pub",
                   openpgp.packet(openpgp.TAG_PUBLIC_KEY, self.public.body()), 0o644)

    def sign_digest(self, hash_name, digest):
        """The signature integers over a finished digest: [RSA value] or
        [DSA r, s]."""
        prehashed = utils.Prehashed(HASH_CLASSES[hash_name]())
        if self.public.algorithm == openpgp.PK_RSA:
            value = self.private.sign(digest, padding.PKCS1v15(), prehashed)
            return [int.from_bytes(value, "big")]
        r, s = utils.decode_dss_signature(self.private.sign(digest, prehashed))
        return [r, s]


def now():
    return int(time.time())
