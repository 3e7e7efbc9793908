#!/usr/bin/python3
"""The clients' quarantine requests on the real trov_daemon of the build tree
with our scanner module, in the root sandbox's daemon mode, from root and
from a peer that switched to "nobody": the QUAR listing compared byte for
byte with the objects the module stored, adding (QUAR and CHADD) from a
passed descriptor, restoring into one, the action bits' order and failures,
the activity lines of restores and deletes, the short requests' error
replies, the figure of request 44 per user, and the change notice 74 to
graphical clients.

The module stores each object as one file in its owner's directory below
the quarantine directory: a 48-byte header (magic, the three texts' lengths
in UTF-16 units, id, time, size, a second value), the three texts in
UTF-16 and the object's bytes.

Usage: quarantine_requests_daemon_test.py --build-dir DIR [TEST...]"""

import os
import re
import shutil
import struct
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_client  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from scache_daemon_test import Adopted, connect_as, NOBODY, CLI_ID  # noqa: E402

BUILD_DIR = None
QUARANTINE = install_tree.CACHE + "/quarantine"
ACTIVITY = "/run/quarantine_activity.log"
GUI = 0x200010F
QUAR = 2
CHADD = 3
FIGURE = 44
CHANGED = 74
LIST, ADD = 1, 2
RESTORE, RESTORE_NAMED, THIRD_TEXT, DELETE = 0x04, 0x08, 0x10, 0x20
FAILED = 0x1000
REFUSED = 0x1510007B
STORE_MAGIC = 0x31515254
STORE_HEADER = struct.Struct("<4I4Q")
SAMPLE = b"quarantined\0bytes of a sample"


def utf16(text):
    return text.encode("utf-16-le")


def error_event(reply):
    """The event id of an error reply's record, or None for another reply."""
    if reply.word(5) != 24 or len(reply.data) < 24 + 28:
        return None
    body = struct.unpack_from("<I", reply.data, 24 + 12)[0]
    return struct.unpack_from("<I", reply.data, 24 + body + 8)[0]


def stored_objects():
    """Every object file of the quarantine as a dict: owner (the directory
    below the quarantine's), file, id, time, size, value2, name, origin,
    text, data."""
    found = []
    for owner, _, files in os.walk(QUARANTINE):
        for name in files:
            if not name.endswith(".qobj"):
                continue
            path = os.path.join(owner, name)
            with open(path, "rb") as f:
                raw = f.read()
            magic, *units, object_id, when, size, value2 = STORE_HEADER.unpack_from(raw)
            assert magic == STORE_MAGIC, path
            texts, at = [], STORE_HEADER.size
            for count in units:
                texts.append(raw[at:at + 2 * count].decode("utf-16-le"))
                at += 2 * count
            found.append({"owner": os.path.relpath(owner, QUARANTINE), "file": path,
                          "id": object_id, "time": when, "size": size, "value2": value2,
                          "name": texts[0], "origin": texts[1], "text": texts[2],
                          "data": raw[at:]})
    return sorted(found, key=lambda o: (o["time"], o["id"]))


def listing_body(objects):
    """The QUAR listing of objects as the clients get it."""
    body = b""
    for o in objects:
        when = o["time"] & 0xFFFFFFFF
        when -= (when & 0x80000000) << 1
        body += struct.pack("<QQqII", o["id"], o["size"], when, o["value2"] & 0xFFFFFFFF,
                            o["value2"] >> 32)
        body += b"".join(t.encode() + b"\0" for t in (o["name"], o["origin"], o["text"]))
    return body


def activity_lines():
    with open(ACTIVITY) as f:
        return f.read().splitlines()


def activity(line):
    """(status, name, quarantine time, id) of a quarantine activity line."""
    found = re.fullmatch(r"event=quaratine, date=\S+, status=(\w+) name=(.*) "
                         r"quardate=(\S+) id=(\d+);", line)
    assert found, line
    return found.group(1), found.group(2), found.group(3), int(found.group(4))


def quardate(stored):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stored["time"]))


class QuarantineRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = running_daemon.RunningDaemon(
            BUILD_DIR, settings={"daemon.settings.scom.enabled": True,
                                 "daemon.settings.scom.path": ACTIVITY})
        try:
            cls.daemon.start()
            cls.daemon.wait_started()
        except BaseException:
            running_daemon.kill_leftovers()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            running_daemon.kill_leftovers()

    def setUp(self):
        if os.path.exists(QUARANTINE):
            shutil.rmtree(QUARANTINE)
        # The scanner appends activity lines to the file with its user's rights.
        with open(ACTIVITY, "w"):
            pass
        os.chown(ACTIVITY, NOBODY, NOBODY)
        # The scanner runs as the restricted user: it reopens passed
        # descriptors and opens named files with that user's rights.
        self.dir = tempfile.mkdtemp(dir="/run")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir)
        self.sample = self.file("sample.bin", SAMPLE)

    def file(self, name, data=b""):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, NOBODY, NOBODY)
        return path

    def open(self, path, flags):
        fd = os.open(path, flags | os.O_CLOEXEC, 0o600)
        self.addCleanup(os.close, fd)
        return fd

    def root(self, component=CLI_ID, name="cli"):
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=component, name=name, timeout=WAIT)
        return client

    def nobody(self):
        address = daemon_client.socket_address(self.daemon.block().socket_name)
        client = Adopted(connect_as(NOBODY, address))
        self.addCleanup(client.close)
        client.connection_check(component=CLI_ID, name="cli", timeout=WAIT)
        return client

    def quar(self, client, operation, object_id=0, text1=None, text2=None, text3=None,
             machine=None, fd=None, handle=9):
        """Sends QUAR and returns its reply (checked to answer the handle)."""
        strings = {index: text for index, text in ((9, text1), (10, text2), (11, text3),
                                                  (12, machine)) if text is not None}
        client.send(QUAR, handle=handle, fd=fd, strings=strings,
                    words={6: operation, 7: object_id & 0xFFFFFFFF, 8: object_id >> 32, 12: 0})
        reply = client.wait_for(QUAR, WAIT)
        self.assertEqual(reply.handle, handle)
        return reply

    def assertDone(self, reply, operation):
        self.assertEqual(reply.words, [28, QUAR, reply.handle, 0, 0, 0, operation])

    def assertFailed(self, reply, operation):
        """The failure reply: the operation with 0x1000 and the error's text."""
        self.assertEqual(reply.words[1:7], [QUAR, reply.handle, 0, 0, 0, operation | FAILED])
        self.assertGreater(len(reply.data), 29, "the last error's text")
        self.assertEqual(reply.data[-1:], b"\0")

    def assertRefused(self, reply):
        self.assertEqual(error_event(reply), REFUSED)
        self.assertNotIn(utf16("QUAR"), reply.data)

    def add(self, client, name, text="", owner="root"):
        """Adds the sample through a read-only descriptor; the new object."""
        before = {o["id"] for o in stored_objects()}
        self.assertDone(self.quar(client, ADD, text1=name, text2=text,
                                  fd=self.open(self.sample, os.O_RDONLY)), ADD)
        [added] = [o for o in stored_objects() if o["id"] not in before]
        self.assertEqual((added["owner"], added["name"], added["text"], added["data"]),
                         (owner, name, text, SAMPLE))
        return added

    def listing(self, client):
        reply = self.quar(client, LIST)
        self.assertEqual(reply.words[1:7], [QUAR, reply.handle, 0, 0, 0, LIST])
        self.assertEqual(reply.word(0), len(reply.data))
        return reply.data[28:]

    def test_the_listing_byte_for_byte_for_each_user(self):
        root, nobody = self.root(), self.nobody()
        self.assertEqual(self.listing(root), b"", "an empty quarantine: the bare reply")
        self.add(root, "grüße.bin", "first text")
        self.add(nobody, "mine", owner="nobody")
        # Added by path: only a privileged client names files by text.
        self.assertDone(self.quar(root, ADD, text1=self.sample, text2="by path"), ADD)
        objects = stored_objects()
        self.assertEqual(len(objects), 3)
        self.assertIn(self.sample, [o["origin"] for o in objects])
        self.assertTrue(all(o["size"] == len(SAMPLE) for o in objects))

        self.assertEqual(self.listing(root), listing_body(objects))
        # A client without privileges sees its own objects, whatever
        # machine it names.
        self.assertEqual(self.listing(nobody),
                         listing_body([o for o in objects if o["owner"] == "nobody"]))
        client = self.nobody()
        reply = self.quar(client, LIST, machine="564d0001-0000-0000-0000-00000000000a")
        self.assertEqual(reply.data[28:], listing_body([o for o in objects
                                                        if o["owner"] == "nobody"]))

        # The third-text action shows in the next listing.
        first = objects[0]
        self.assertDone(self.quar(root, THIRD_TEXT, first["id"], text3="changed"), THIRD_TEXT)
        self.assertEqual(stored_objects()[0]["text"], "changed")
        self.assertEqual(self.listing(root), listing_body(stored_objects()))

    def test_adds_take_only_descriptors_that_allow_reading(self):
        root, nobody = self.root(), self.nobody()
        chadd_cases = [
            # client, descriptor's mode, refused
            (root, os.O_RDONLY, False),
            (nobody, os.O_RDONLY, False),
            (root, os.O_WRONLY, True),
            (nobody, os.O_WRONLY, True),
        ]
        for client, mode, refused in chadd_cases:
            with self.subTest("CHADD", privileged=client is root, mode=mode):
                before = stored_objects()
                client.send(CHADD, handle=77, fd=self.open(self.sample, mode),
                            strings={6: "chadded", 7: "second"})
                reply = client.wait_for(CHADD, WAIT)
                if refused:
                    self.assertRefused(reply)
                    self.assertEqual(stored_objects(), before)
                    continue
                # The reply's handle word is 0 whatever the request's.
                self.assertEqual(reply.words, [24, CHADD, 0, 0, 0, 0])
                # CHADD works for no user: into the quarantine's own directory.
                [added] = [o for o in stored_objects() if o not in before]
                self.assertEqual((added["owner"], added["name"], added["text"], added["data"]),
                                 (".", "chadded", "second", SAMPLE))

        before = stored_objects()
        for what, fd in (("by path", None),
                         ("through a write-only descriptor", self.open(self.sample, os.O_WRONLY))):
            with self.subTest("QUAR add without privileges", what=what):
                self.assertRefused(self.quar(nobody, ADD, text1=self.sample, fd=fd))
        self.assertRefused(self.quar(root, ADD, text1="x",
                                     fd=self.open(self.sample, os.O_WRONLY)))
        self.assertEqual(stored_objects(), before)
        with open(self.sample, "rb") as f:
            self.assertEqual(f.read(), SAMPLE)

    def test_restores_write_only_into_descriptors_that_allow_writing(self):
        root, nobody = self.root(), self.nobody()
        mine = self.add(nobody, "mine", owner="nobody")
        theirs = self.add(root, "theirs")
        target = self.file("restored.bin")
        cases = [
            # what, client, id, target text, descriptor's mode
            ("to a path", nobody, mine["id"], target, None),
            ("into a read-only descriptor", nobody, mine["id"], None, os.O_RDONLY),
            ("root into a read-only descriptor", root, theirs["id"], None, os.O_RDONLY),
        ]
        for what, client, object_id, text1, mode in cases:
            with self.subTest(what):
                fd = None if mode is None else self.open(target, mode)
                self.assertRefused(self.quar(client, RESTORE, object_id, text1=text1, fd=fd))
        self.assertEqual(os.path.getsize(target), 0)
        self.assertEqual(activity_lines(), [])

        # Another user's object is not in a client's quarantine.
        self.assertFailed(self.quar(nobody, RESTORE, theirs["id"],
                                    fd=self.open(target, os.O_WRONLY)), RESTORE)
        self.assertEqual(os.path.getsize(target), 0)
        self.assertEqual(activity_lines(), [], "no line for an object the client does not see")

        self.assertDone(self.quar(nobody, RESTORE, mine["id"],
                                  fd=self.open(target, os.O_WRONLY)), RESTORE)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), SAMPLE)
        # A privileged client may name the target by path.
        by_path = os.path.join(self.dir, "by_path.bin")
        self.assertDone(self.quar(root, RESTORE, theirs["id"], text1=by_path), RESTORE)
        with open(by_path, "rb") as f:
            self.assertEqual(f.read(), SAMPLE)
        self.assertEqual(len(stored_objects()), 2, "restoring keeps the objects")
        # The restore through a descriptor names the file it leads to; one
        # to a path has no descriptor to name.
        self.assertEqual([activity(line) for line in activity_lines()],
                         [("restore", target, quardate(mine), mine["id"]),
                          ("restore", "", quardate(theirs), theirs["id"])])

    def tree(self):
        """{path: what it is} for everything below the test's directory."""
        seen = {}
        for where, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                path = os.path.join(where, name)
                st = os.lstat(path)
                if os.path.islink(path):
                    seen[path] = ("link", os.readlink(path), st.st_uid)
                elif os.path.isfile(path):
                    with open(path, "rb") as f:
                        seen[path] = (f.read(), st.st_mode, st.st_uid)
                else:
                    seen[path] = ("directory", st.st_mode, st.st_uid)
        return seen

    def directory(self, name, owner=0, mode=0o755):
        path = os.path.join(self.dir, name)
        os.mkdir(path)
        os.chmod(path, mode)
        os.chown(path, owner, owner)
        return path

    def link(self, name, target, owner):
        path = os.path.join(self.dir, name)
        os.symlink(target, path)
        os.lchown(path, owner, owner)
        return path

    def test_restores_refuse_existing_targets_and_links_a_user_could_plant(self):
        root, nobody = self.root(), self.nobody()
        kept = self.add(root, "kept")
        victims = self.directory("victims")
        victim = os.path.join(victims, "victim.txt")
        with open(victim, "wb") as f:
            f.write(b"root's own")
        users = self.directory("user", owner=NOBODY)
        existing = self.file("user/existing.bin", b"the user's file")
        planted = self.link("user/planted.bin", victim, NOBODY)
        hop = self.link("user/hop", victims, NOBODY)
        cases = [
            # what, operation, text 1, directory passed, the reason's words
            ("the target exists", RESTORE, existing, None, "exists"),
            ("the target is a link", RESTORE, planted, None, "denied"),
            ("a directory on the way is a link", RESTORE, hop + "/new.bin", None, "denied"),
            ("the parent directory is missing", RESTORE, self.dir + "/none/new.bin", None,
             "not found"),
            ("a name onto an existing name", RESTORE_NAMED, "existing.bin", users, "exists"),
            ("a name onto a planted link", RESTORE_NAMED, "planted.bin", users, "denied"),
        ]
        before = self.tree()
        for what, operation, text1, directory, reason in cases:
            with self.subTest(what):
                fd = self.open(directory, os.O_RDONLY | os.O_DIRECTORY) if directory else None
                reply = self.quar(root, operation, kept["id"], text1=text1, fd=fd)
                self.assertFailed(reply, operation)
                self.assertIn(reason, reply.data[28:].decode().lower())
                self.assertEqual(self.tree(), before, "no byte of any file changed")
                self.assertEqual(activity(activity_lines()[-1])[0], "restore_failed")
                self.assertEqual([o["id"] for o in stored_objects()], [kept["id"]])
        # A directory is created in by root: a client without privileges
        # passes none, and names no target by a descriptor's path.
        mine = self.add(nobody, "mine", owner="nobody")
        self.assertRefused(self.quar(nobody, RESTORE_NAMED, mine["id"], text1="new.bin",
                                     fd=self.open(users, os.O_RDONLY | os.O_DIRECTORY)))
        self.assertRefused(self.quar(root, RESTORE, kept["id"], text1="/dev/fd/0"))
        # A name needs a directory: onto a file it would be dropped.
        reply = self.quar(root, RESTORE_NAMED, kept["id"], text1="new.bin",
                          fd=self.open(existing, os.O_WRONLY))
        self.assertRefused(reply)
        self.assertIn(utf16("restore with a name needs a directory target"), reply.data)
        self.assertEqual(self.tree(), before)

    def test_restores_bring_back_bytes_mode_and_owner(self):
        root = self.root()
        # A set-id bit is never restored.
        os.chmod(self.sample, 0o4604)
        sample = self.add(root, "sample")
        secrets = self.directory("root-only", mode=0o700)
        secret = os.path.join(secrets, "secret.bin")
        with open(secret, "wb") as f:
            f.write(b"root's alone")
        os.chmod(secret, 0)
        self.assertDone(self.quar(root, ADD, text1=secret, text2="root-only"), ADD)
        [secret_object] = [o for o in stored_objects() if o["origin"] == secret]
        self.assertEqual(secret_object["data"], b"root's alone")

        real = self.directory("real")
        via = self.link("via", real, 0)
        cases = [
            # what, object, operation, text 1, directory passed, file made, data, mode, owner
            ("to a path", sample, RESTORE, self.dir + "/plain.bin", None,
             self.dir + "/plain.bin", SAMPLE, 0o604, NOBODY),
            ("with a name", sample, RESTORE_NAMED, "named.bin", real, real + "/named.bin",
             SAMPLE, 0o604, NOBODY),
            ("through root's link in root's directory", sample, RESTORE, via + "/via.bin", None,
             real + "/via.bin", SAMPLE, 0o604, NOBODY),
            ("root's file into root's directory", secret_object, RESTORE,
             secrets + "/back.bin", None, secrets + "/back.bin", b"root's alone", 0, 0),
        ]
        for what, stored, operation, text1, directory, made, data, mode, owner in cases:
            with self.subTest(what):
                fd = self.open(directory, os.O_RDONLY | os.O_DIRECTORY) if directory else None
                self.assertDone(self.quar(root, operation, stored["id"], text1=text1, fd=fd),
                                operation)
                st = os.lstat(made)
                self.assertEqual((oct(st.st_mode), st.st_uid),
                                 (oct(0o100000 | mode), owner))
                with open(made, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(activity(activity_lines()[-1])[0], "restore")
        self.assertEqual(len(stored_objects()), 2, "restoring keeps the objects")

    def test_restore_then_delete_and_a_failing_action_that_stops_the_delete(self):
        root = self.root()
        gui = self.root(component=GUI, name="gui")
        kept = self.add(root, "kept")
        gone = self.add(root, "gone")
        while True:  # the adds' notices
            try:
                gui.wait_for(CHANGED, 1)
            except TimeoutError:
                break

        # The third-text action cannot write the object: the delete after
        # it never runs, though it could.
        blocker = kept["file"] + ".new"
        os.mkdir(blocker)
        before = stored_objects()
        self.assertFailed(self.quar(root, THIRD_TEXT | DELETE, kept["id"], text3="t"),
                          THIRD_TEXT | DELETE)
        self.assertEqual(stored_objects(), before)
        self.assertEqual(activity_lines(), [])

        target = self.file("restored.bin")
        self.assertDone(self.quar(root, RESTORE | DELETE, gone["id"],
                                  fd=self.open(target, os.O_WRONLY)), RESTORE | DELETE)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), SAMPLE)
        self.assertEqual([o["id"] for o in stored_objects()], [kept["id"]])
        self.assertEqual([activity(line) for line in activity_lines()],
                         [("restore", target, quardate(gone), gone["id"]),
                          ("delete", "gone", quardate(gone), gone["id"])])
        self.assertEqual(gui.wait_for(CHANGED, WAIT).words, [24, CHANGED, 0, 0, 0, 0])

        # A restore that fails leaves the object and says so.
        os.unlink(target)
        os.mkdir(target)
        self.addCleanup(os.rmdir, target)
        self.assertFailed(self.quar(root, RESTORE | DELETE, kept["id"], text1=target),
                          RESTORE | DELETE)
        self.assertEqual([o["id"] for o in stored_objects()], [kept["id"]])
        self.assertEqual(activity(activity_lines()[-1]),
                         ("restore_failed", "", quardate(kept), kept["id"]))

        # Once the text can be written, the same request deletes.
        os.rmdir(blocker)
        self.assertDone(self.quar(root, THIRD_TEXT | DELETE, kept["id"], text3="t"),
                        THIRD_TEXT | DELETE)
        self.assertEqual(stored_objects(), [])
        self.assertEqual(activity(activity_lines()[-1]),
                         ("delete", "kept", quardate(kept), kept["id"]))

    def test_each_change_tells_the_graphical_clients(self):
        root, nobody = self.root(), self.nobody()
        gui = self.root(component=GUI, name="gui")
        bystander = self.root()
        changes = [
            ("add", lambda: self.add(nobody, "n", owner="nobody")),
            ("CHADD", lambda: (root.send(CHADD, handle=3, fd=self.open(self.sample, os.O_RDONLY),
                                         strings={6: "c", 7: ""}),
                               root.wait_for(CHADD, WAIT))),
            ("third text", lambda: self.assertDone(
                self.quar(root, THIRD_TEXT, stored_objects()[0]["id"], text3="t"), THIRD_TEXT)),
            ("delete", lambda: self.assertDone(
                self.quar(root, DELETE, stored_objects()[0]["id"]), DELETE)),
        ]
        for what, change in changes:
            with self.subTest(what):
                change()
                self.assertEqual(gui.wait_for(CHANGED, WAIT).words, [24, CHANGED, 0, 0, 0, 0])
        # A client that is not graphical gets no notice: its next message
        # answers its own request.
        bystander.send(FIGURE, handle=5)
        self.assertEqual(bystander.receive(WAIT).type, FIGURE)

    def test_request_44_answers_the_callers_own_figure(self):
        root, nobody = self.root(), self.nobody()
        for _ in range(2):
            self.add(root, "r")
        self.add(nobody, "n", owner="nobody")
        for client, figure in ((root, 2), (nobody, 1)):
            client.send(FIGURE, handle=31)
            reply = client.wait_for(FIGURE, WAIT)
            self.assertEqual(reply.words, [28, FIGURE, 31, 0, 0, 0, figure])

    def test_short_requests_get_the_error_reply_with_their_name(self):
        client = self.root()
        for msg_type, words, reason in ((QUAR, {11: 0}, "QUAR"), (CHADD, {6: 0}, "CHADD")):
            with self.subTest(reason):
                client.send(msg_type, handle=12, words=words)
                reply = client.wait_for(msg_type, WAIT)
                self.assertEqual(error_event(reply), REFUSED)
                self.assertIn(utf16("{Reason}=%s\0" % reason), reply.data)
        self.assertEqual(stored_objects(), [])


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
