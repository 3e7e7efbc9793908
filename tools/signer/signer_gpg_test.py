#!/usr/bin/python3
"""Checks the signer's output with gpg: keys it certifies import, messages it
signs verify, and private key files are mode 0600. Usage: signer_gpg_test.py
<trov_signer.py>"""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openpgp  # noqa: E402

SIGNER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                            "trov_signer.py")


def signer(*args):
    subprocess.run([sys.executable, "-B", SIGNER] + list(args), check=True)


class SignerAgainstGpg(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.home = os.path.join(self.dir, "gnupg")
        os.mkdir(self.home, 0o700)

    def tearDown(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "gpg-agent"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def gpg(self, *args):
        return subprocess.run(["gpg", "--batch", "--homedir", self.home] + list(args),
                              capture_output=True, text=True)

    def split_certificate(self, message):
        """The certificate's inner packets (a transferable public key when
        the key certifies itself) and the packets after it."""
        tag, length, start = openpgp.read_header(message, 0)
        self.assertEqual(tag, openpgp.TAG_CERTIFICATE)
        self.assertEqual(message[start], 1)
        return message[start + 1:start + length], message[start + length:]

    def test_certified_keys_and_signatures_verify(self):
        with open(self.path("payload"), "wb") as f:
            f.write(os.urandom(5000))
        cases = [("rsa", ["--hash", "sha256"]), ("dsa", ["--hash", "sha512"]),
                 ("rsa", ["--form", "old", "--sig-version", "3"])]
        for i, (algorithm, extra) in enumerate(cases):
            with self.subTest(algorithm=algorithm, extra=extra):
                key = self.path("key%d" % i)
                signer("genkey", "--out", key, "--algorithm", algorithm)
                mode = stat.S_IMODE(os.stat(key + ".key").st_mode)
                self.assertEqual(mode, 0o600)
                signer("sign", "--signer", key, "--root", key, "--name", "self <s@test.invalid>",
                       "--in", self.path("payload"), "--out", self.path("signed"), *extra)
                with open(self.path("signed"), "rb") as f:
                    transferable, rest = self.split_certificate(f.read())
                with open(self.path("key.pgp"), "wb") as f:
                    f.write(transferable)
                with open(self.path("rest"), "wb") as f:
                    f.write(rest)
                imported = self.gpg("--import", self.path("key.pgp"))
                self.assertEqual(imported.returncode, 0, imported.stderr)
                verified = self.gpg("--status-fd", "1", "--verify", self.path("rest"))
                self.assertIn("[GNUPG:] GOODSIG", verified.stdout, verified.stderr)
                changed = bytearray(rest)
                changed[len(changed) // 2] ^= 1  # inside the payload
                with open(self.path("rest"), "wb") as f:
                    f.write(changed)
                verified = self.gpg("--status-fd", "1", "--verify", self.path("rest"))
                self.assertIn("[GNUPG:] BADSIG", verified.stdout, verified.stderr)

    def test_source_holds_the_key_id_gpg_reports(self):
        key = self.path("root")
        signer("genkey", "--out", key)
        signer("sign", "--signer", key, "--root", key, "--name", "root <r@test.invalid>",
               "--in", key + ".pub", "--out", self.path("signed"))
        with open(self.path("signed"), "rb") as f:
            transferable, _ = self.split_certificate(f.read())
        with open(self.path("key.pgp"), "wb") as f:
            f.write(transferable)
        self.assertEqual(self.gpg("--import", self.path("key.pgp")).returncode, 0)
        listed = self.gpg("--with-colons", "--list-keys").stdout
        key_id = [line.split(":")[4] for line in listed.splitlines() if line.startswith("pub:")][0]
        signer("source", "--public", key + ".pub", "--out", self.path("root.cpp"))
        with open(self.path("root.cpp")) as f:
            text = f.read()
        id_bytes = ", ".join("0x" + key_id[i:i + 2].lower() for i in range(0, 16, 2))
        self.assertIn(id_bytes, text)
        self.assertIn("const RootKeyData signed_root_key_data", text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
