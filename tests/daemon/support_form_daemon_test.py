#!/usr/bin/python3
"""The support form on the real trov_daemon of the build tree in the root
sandbox's daemon mode, with our scanner module: the two lists, a bundle
queued with the configuration text, the system information and a passed
file, read back with gzip, xml.etree and tarfile; confirmation, release and
discarding; and the refusals.

Usage: support_form_daemon_test.py --build-dir DIR [TEST...]"""

import glob
import gzip
import io
import os
import sys
import tarfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from scache_daemon_test import Adopted, connect_as, NOBODY, CLI_ID  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
SUPPFORM = 41
QUEUE = install_tree.CACHE + "/suppform"
GENERATED = install_tree.SBIN + "/Shared/Config/generated_files/trov_text.conf"
CONFIG_TEXT = "[general]\nscanner = on\n"
ATTACHMENT = bytes(range(256)) * 40
FORM = {7: "Ann", 8: "Lee", 9: "ann@example.org", 10: "Acme", 11: "Distributor Ltd",
        12: "AT", 13: "AV", 14: "Detection", 15: "It stopped", 16: "Details of the case"}


def texts(body):
    """The NUL-ended texts of a reply body."""
    return body.split(b"\0")[:-1] if body else []


def queued():
    return sorted(os.listdir(QUEUE)) if os.path.isdir(QUEUE) else []


class SupportForm(unittest.TestCase):
    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR)
        self.daemon.start()
        self.addCleanup(self.daemon.stop)
        self.daemon.wait_started()
        self.root = self.daemon.client()
        self.addCleanup(self.root.close)
        self.root.connection_check(component=CLI_ID, name="cli", timeout=WAIT)

    def request(self, client, mode, handle=7, words=None, strings=None, fd=None):
        fields = {6: mode}
        fields.update(words or {})
        client.send(SUPPFORM, handle=handle, words=fields, strings=strings or {}, fd=fd)
        reply = client.wait_for(SUPPFORM, WAIT)
        self.assertEqual(reply.handle, handle)
        return reply

    def build(self, form, config=1, system_info=1, attachment=None, confirm=0):
        strings = dict(form)
        fd = None
        if attachment is not None:
            path = "/tmp/user file.bin"
            with open(path, "wb") as f:
                f.write(ATTACHMENT)
            fd = os.open(path, os.O_RDONLY)
            strings[19] = attachment
        try:
            return self.request(self.root, 2, words={17: config, 18: system_info, 20: confirm},
                                strings=strings, fd=fd)
        finally:
            if fd is not None:
                os.close(fd)

    def test_lists_come_from_the_engine_without_remote_administration(self):
        reply = self.request(self.root, 0)
        self.assertEqual(reply.words[:7], [len(reply.data), SUPPFORM, 7, 0, 0, 0, 0])
        case_types = texts(reply.data[28:])
        self.assertEqual(len(case_types) % 3, 0)
        triples = [tuple(case_types[i:i + 3]) for i in range(0, len(case_types), 3)]
        self.assertIn((b"product", b"AV", b"Scanning and detection"), triples)
        self.assertNotIn(b"OVR", [first for _, first, _ in triples])

        reply = self.request(self.root, 1, handle=8)
        self.assertEqual(reply.words[:7], [len(reply.data), SUPPFORM, 8, 0, 0, 0, 1])
        countries = texts(reply.data[28:])
        self.assertIn(b"Austria", countries)
        self.assertNotIn(b"OVR", countries)
        self.assertNotIn(b"", countries)

    def test_a_form_with_everything_is_queued(self):
        os.makedirs(os.path.dirname(GENERATED), exist_ok=True)
        with open(GENERATED, "w") as f:
            f.write(CONFIG_TEXT)
        reply = self.build(FORM, attachment="C:/Users/ann/report.bin")
        self.assertEqual(reply.words[:7], [28, SUPPFORM, 7, 0, 0, 0, 2])
        files = queued()
        self.assertEqual(len(files), 2, files)
        archive, form = files
        self.assertRegex(form, r"^s[0-9]+\.gz$")
        self.assertEqual(archive, "a" + form[1:-3] + ".tgz")
        self.assertEqual(os.stat(QUEUE).st_mode & 0o777, 0o700)
        for name in files:
            self.assertEqual(os.stat(os.path.join(QUEUE, name)).st_mode & 0o777, 0o600)

        with gzip.open(os.path.join(QUEUE, form)) as f:
            root = ET.fromstring(f.read())
        self.assertEqual(root.tag, "ZORV")
        support = root.find("SUPPORT")
        nodes = [(n.get("NAME"), n.get("VALUE")) for n in support.findall("NODE")]
        self.assertEqual([name for name, _ in nodes],
                         ["CONFIRMED", "FIRSTNAME", "LASTNAME", "MAIL", "COMPANY", "DISTRIBUTOR",
                          "CASETYPE", "CASEISSUE", "SUBJECT", "DESCRIPTION", "CONFIG_INFO",
                          "SYSTEM_INFO", "ATTACHMENT", "USERNAME"])
        values = dict(nodes)
        self.assertEqual(values["FIRSTNAME"], "Ann")
        self.assertEqual(values["DISTRIBUTOR"], "Distributor Ltd")
        self.assertEqual(values["DESCRIPTION"], "Details of the case")
        self.assertEqual(values["ATTACHMENT"], "attachment.tgz")

        with tarfile.open(os.path.join(QUEUE, archive)) as outer:
            self.assertEqual(sorted(outer.getnames()), ["attach.tgz", "trov.tgz"])
            product = tarfile.open(fileobj=io.BytesIO(outer.extractfile("trov.tgz").read()))
            attach = tarfile.open(fileobj=io.BytesIO(outer.extractfile("attach.tgz").read()))
        self.assertEqual(sorted(product.getnames()), ["trov.cfg", "trov.nfo"])
        self.assertEqual(product.extractfile("trov.cfg").read().decode(), CONFIG_TEXT)
        info = product.extractfile("trov.nfo").read().decode().splitlines()
        self.assertEqual([line.split(" = ")[0] for line in info],
                         ["system", "distribution", "architecture", "kernel", "processor",
                          "memory", "server"])
        self.assertEqual(attach.getnames(), ["report.bin"])
        self.assertEqual(attach.extractfile("report.bin").read(), ATTACHMENT)

    def test_confirmation_then_release_or_discard(self):
        form = {k: v for k, v in FORM.items() if k not in (11, 15)}
        for mode in (3, 4):
            with self.subTest(mode=mode):
                reply = self.build(form, config=0, system_info=1, confirm=1)
                self.assertEqual(reply.words[:7], [len(reply.data), SUPPFORM, 7, 0, 0, 0, 3])
                form_path, archive_path, text = reply.data[28:].split(b"\0", 2)
                form_path, archive_path = form_path.decode(), archive_path.decode()
                self.assertEqual(os.path.dirname(form_path), QUEUE)
                self.assertRegex(os.path.basename(form_path), r"^_s[0-9]+\.gz$")
                self.assertRegex(os.path.basename(archive_path), r"^_a[0-9]+\.tgz$")
                self.assertTrue(text.startswith(b"sheet.xml:\n"), text[:40])
                self.assertIn(b'NAME="COUNTRY"', text)
                self.assertNotIn(b"DISTRIBUTOR", text)
                self.assertNotIn(b"PASSWORD", text)
                self.assertIn(b"trov.nfo:\nsystem = ", text)
                self.assertEqual(sorted(queued()), sorted([os.path.basename(archive_path),
                                                           os.path.basename(form_path)]))

                reply = self.request(self.root, mode, handle=9,
                                     strings={7: form_path, 8: archive_path})
                self.assertEqual(reply.words[:7], [28, SUPPFORM, 9, 0, 0, 0, 2])
                if mode == 3:
                    self.assertEqual(sorted(queued()), sorted([os.path.basename(archive_path)[1:],
                                                               os.path.basename(form_path)[1:]]))
                    for name in queued():
                        os.unlink(os.path.join(QUEUE, name))
                else:
                    self.assertEqual(queued(), [])

    def test_unprivileged_clients_and_foreign_paths_are_refused(self):
        address = daemon_client.socket_address(self.daemon.block().socket_name)
        nobody = Adopted(connect_as(NOBODY, address))
        self.addCleanup(nobody.close)
        nobody.connection_check(component=CLI_ID, name="cli", timeout=WAIT)
        self.assertEqual(self.request(nobody, 1).word(6), 1, "the lists are open to everyone")

        reply = self.build(FORM, config=0, system_info=0, confirm=1)
        form_path, archive_path = [p.decode() for p in reply.data[28:].split(b"\0", 2)[:2]]
        for mode, words in ((2, {17: 1, 18: 1}), (3, {}), (4, {})):
            with self.subTest(mode=mode):
                strings = dict(FORM) if mode == 2 else {7: form_path, 8: archive_path}
                reply = self.request(nobody, mode, handle=10, words=words, strings=strings)
                self.assertNotEqual(reply.word(5), 0, "an error reply")
        self.assertEqual(queued(), [os.path.basename(form_path)])

        outside = "/tmp/_s1.gz"
        with open(outside, "w") as f:
            f.write("not the queue's")
        for mode in (3, 4):
            with self.subTest(mode=mode, path=outside):
                reply = self.request(self.root, mode, handle=11,
                                     strings={7: outside, 8: archive_path})
                self.assertNotEqual(reply.word(5), 0, "an error reply")
        with open(outside) as f:
            self.assertEqual(f.read(), "not the queue's")
        self.assertEqual(queued(), [os.path.basename(form_path)])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
