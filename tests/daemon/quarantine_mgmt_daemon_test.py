#!/usr/bin/python3
"""The management side of the quarantine on the real trov_daemon in the
root sandbox's daemon mode, with our scanner module and the management-agent
simulator (mgmt_agent) as "zalg2": the "QuarantineChanged" announce after a
client's QUAR add and in the status report, the "Quarantine" command with a
GETINFO request through its task statuses, and "QuarantineUpload" writing
the archive into a file:// directory, reported with the password it was
encrypted with, which Python's zipfile opens; on the test product with
guest protection, a guest's change announced to "mdm" and its object
uploaded from the guest's own directories, and a command without a machine
acting on the appliance's own quarantine.

Usage: quarantine_mgmt_daemon_test.py --build-dir DIR [TEST...]"""

import base64
import hashlib
import os
import shutil
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from mgmt_agent import Agent  # noqa: E402
from mgmt_commands_daemon_test import command, document, results_of, task_statuses  # noqa: E402
from mgmt_daemon_test import welcomed  # noqa: E402
from running_daemon import WAIT  # noqa: E402
from scache_daemon_test import NOBODY, CLI_ID  # noqa: E402

BUILD_DIR = None
QUARANTINE = install_tree.CACHE + "/quarantine"
ZERO_UUID = "00000000-0000-0000-0000-000000000000"
GUEST = "564d0001-0000-0000-0000-00000000000a"
QUAR, ADD = 2, 2
SAMPLE = b"an object for the management agent\0with a zero byte"
GETINFO = (b'<?xml version="1.0" encoding="utf-8"?><ZORV><VELTRA_REQUEST><ZAL><QUARANTINE>'
           b'<COMMAND ID="GETINFO"><OPTIONS CRC="0" /></COMMAND></QUARANTINE></ZAL>'
           b'</VELTRA_REQUEST></ZORV>')


def base64_of(digest):
    return base64.b64encode(digest).decode()


class Base(running_daemon.DaemonTestCase):
    @classmethod
    def build_dir(cls):
        return BUILD_DIR

    def setUp(self):
        if os.path.exists(QUARANTINE):
            shutil.rmtree(QUARANTINE)
        # The scanner runs as the restricted user: it reopens passed
        # descriptors and writes file:// archives with that user's rights.
        self.dir = tempfile.mkdtemp(dir="/run")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir)

    def agent(self):
        """A "zalg2" agent and the quarantine announce of its welcome."""
        agent = Agent.connect(self.daemon, "zalg2", timeout=WAIT)
        self.addCleanup(agent.close)
        return agent, welcomed(agent)

    def add(self, data, machine=None):
        """Quarantines data through a root client's QUAR add, for the
        machine when one is given."""
        path = os.path.join(self.dir, "sample.bin")
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, NOBODY, NOBODY)
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        self.addCleanup(os.close, fd)
        client = self.daemon.client()
        self.addCleanup(client.close)
        client.connection_check(component=CLI_ID, name="cli", timeout=WAIT)
        strings = {9: "sample"}
        if machine:
            strings[12] = machine
        client.send(QUAR, handle=3, fd=fd, strings=strings,
                    words={6: ADD, 7: 0, 8: 0, 10: 0, 11: 0, 12: 0})
        reply = client.wait_for(QUAR, WAIT)
        self.assertEqual(reply.words, [28, QUAR, 3, 0, 0, 0, ADD])

    def next_quarantine_changed(self, agent):
        """The next "QuarantineChanged" announce with its document's flags."""
        while True:
            got = agent.next_document(WAIT)
            announces = got.plist().get("Announces", []) if got.text else []
            for a in announces:
                if a.get("AnnounceType") == "QuarantineChanged":
                    return got.word(4), a

    def until_final(self, agent, command_uuid):
        """Every document up to the command's final task status."""
        docs = []
        while not any(s in (1, 2) for c, s in
                      [cs for d in docs for cs in task_statuses(d)] if c == command_uuid):
            docs.append(agent.next_document(WAIT).plist())
        return docs

    def upload(self, agent, command_uuid, agent_uuid=""):
        """Uploads the sample into a new file:// directory -> the upload's
        announce, the archive and the documents seen."""
        target = os.path.join(self.dir, "share")
        os.mkdir(target)
        os.chown(target, NOBODY, NOBODY)
        object_hash = hashlib.sha1(SAMPLE).hexdigest().upper()
        agent.send_document(document(
            command("QuarantineUpload", command_uuid, agent_uuid=agent_uuid,
                    ObjectHash=object_hash, UploadPath="file://" + target),
            command("QuarantineUpload", "u-nopath", ObjectHash=object_hash)))
        docs = self.until_final(agent, command_uuid)
        self.assertEqual([s for d in docs for c, s in task_statuses(d) if c == command_uuid],
                         [0, 1])
        while not any(a.get("AnnounceType") == "QuarantineUpload"
                      for d in docs for a in d.get("Announces", [])):
            docs.append(agent.next_document(WAIT).plist())
        [upload] = [a for d in docs for a in d.get("Announces", [])
                    if a.get("AnnounceType") == "QuarantineUpload"]
        self.assertEqual(upload["CommandUUID"], command_uuid)
        self.assertEqual(upload["UploadedObjectHash"], object_hash)
        archive = os.path.join(target, object_hash + ".zip")
        self.assertEqual(upload["UploadedFilePath"].replace("\\", "/"), "//" + "/" + archive)
        password = upload["UploadedFilePassword"]
        self.assertEqual(len(password), 12)
        with zipfile.ZipFile(archive) as z:
            z.setpassword(password.encode())
            [entry] = z.infolist()
            self.assertEqual(entry.filename, object_hash)
            self.assertEqual(z.read(entry), SAMPLE)
        return docs

    def assertListsSample(self, data):
        self.assertIn(('HASH="%s" SIZE="%X"' % (base64_of(hashlib.sha1(SAMPLE).digest()),
                                                 len(SAMPLE))).encode(), data)


class QuarantineManagement(Base):
    def test_changes_and_the_status_report_announce_the_content(self):
        agent, welcome = self.agent()
        self.assertEqual(welcome["AgentUUID"], ZERO_UUID)
        self.assertNotIn(b"<FILE", welcome["Data"])

        self.add(SAMPLE)
        flags, changed = self.next_quarantine_changed(agent)
        self.assertEqual((flags, changed["AgentUUID"]), (0, ZERO_UUID))
        self.assertListsSample(changed["Data"])

    def test_quarantine_command_answers_the_engine_request(self):
        self.add(SAMPLE)
        agent, welcome = self.agent()
        self.assertListsSample(welcome["Data"])
        agent.send_document(document(command("Quarantine", "q-info", Data=GETINFO),
                                     command("Quarantine", "q-none")))
        docs = self.until_final(agent, "q-info")
        results = [r for d in docs for r in results_of(d)]
        statuses = [(c, s) for d in docs for c, s in task_statuses(d)]
        self.assertIn(("q-info", "Acknowledged"), results)
        self.assertEqual([s for c, s in statuses if c == "q-info"], [0, 1])
        [final] = [a for d in docs for a in d.get("Announces", [])
                   if a.get("CommandUUID") == "q-info" and a.get("TaskStatus") == 1]
        self.assertListsSample(final["Data"])
        while ("q-none", "Error") not in results:
            results += results_of(agent.next_document(WAIT).plist())

    def test_upload_writes_the_archive_with_the_reported_password(self):
        self.add(SAMPLE)
        agent, _ = self.agent()
        docs = self.upload(agent, "u-made")
        results = [r for d in docs for r in results_of(d)]
        self.assertIn(("u-made", "Acknowledged"), results)
        while ("u-nopath", "Error") not in results:
            results += results_of(agent.next_document(WAIT).plist())


class GuestQuarantineManagement(Base):
    """The test product with guest protection: a guest's objects lie in its
    own directories under the quarantine directory."""
    product = "TROVG"

    def test_a_guests_change_goes_to_mdm_and_its_object_uploads(self):
        mdm = Agent.connect(self.daemon, "mdm", timeout=WAIT)
        self.addCleanup(mdm.close)
        self.add(SAMPLE, machine=GUEST)
        self.assertTrue(os.path.isdir(os.path.join(QUARANTINE, GUEST)))
        flags, changed = self.next_quarantine_changed(mdm)
        self.assertEqual((flags, changed["AgentUUID"]), (1, GUEST))
        self.assertListsSample(changed["Data"])

        zalg2, _ = self.agent()
        self.upload(zalg2, "u-guest", agent_uuid=GUEST)

    def test_a_command_without_a_machine_acts_on_the_appliances_quarantine(self):
        self.add(SAMPLE)
        agent, _ = self.agent()
        for name, agent_uuid in (("absent", None), ("empty", ""), ("zero", ZERO_UUID)):
            with self.subTest(agent_uuid=name):
                info = "q-" + name
                agent.send_document(document(
                    command("Quarantine", info, agent_uuid=agent_uuid, Data=GETINFO)))
                [final] = [a for d in self.until_final(agent, info) for a in d.get("Announces", [])
                           if a.get("CommandUUID") == info and a.get("TaskStatus") == 1]
                self.assertListsSample(final["Data"])
                shutil.rmtree(os.path.join(self.dir, "share"), ignore_errors=True)
                self.upload(agent, "u-" + name, agent_uuid=agent_uuid)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
