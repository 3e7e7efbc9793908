#!/usr/bin/python3
"""The local-volume table through the build tree's trov_daemon --dumpvol in
the root sandbox's daemon mode, on the test product whose install type
offers the cloud service: a file formatted with mkfs.ext4 on a loop device
is found through the real blkid and /sys/block and printed with its UUID.

Usage: volumes_daemon_test.py --build-dir DIR [TEST...]"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
LINE = re.compile(r"name: (\S+), dev_t: (\d+), id_bus: (\S+), id_type: (\S+), "
                  r"id_fs_type: (\S+), id_fs_uuid: (\S+), id_fs_uuid_raw_size: (\d+)$")


class DumpVolumes(unittest.TestCase):
    def setUp(self):
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVX")
        self.daemon.install()

    def loop_device(self, volume_uuid):
        """A loop device over a fresh ext4 file system with volume_uuid."""
        for tool in ("losetup", "mkfs.ext4"):
            if not shutil.which(tool):
                self.skipTest("%s is not installed" % tool)
        work = tempfile.mkdtemp(prefix="volumes")
        self.addCleanup(shutil.rmtree, work, True)
        image = os.path.join(work, "fs.img")
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-U", volume_uuid, image], check=True,
                       capture_output=True, timeout=WAIT)
        # The sandbox's private /dev has no loop nodes: make the ones needed.
        if not os.path.exists("/dev/loop-control"):
            os.mknod("/dev/loop-control", 0o600 | stat.S_IFCHR, os.makedev(10, 237))
        free = subprocess.run(["losetup", "--find"], capture_output=True, text=True,
                              timeout=WAIT).stdout.strip()
        if free.startswith("/dev/loop") and not os.path.exists(free):
            os.mknod(free, 0o600 | stat.S_IFBLK, os.makedev(7, int(free[len("/dev/loop"):])))
        done = subprocess.run(["losetup", "--show", free or "--find", image],
                              capture_output=True, text=True, timeout=WAIT)
        if done.returncode != 0:
            self.skipTest("no loop device: " + done.stderr.strip())
        device = done.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], capture_output=True,
                        timeout=WAIT)
        return device

    def test_a_formatted_loop_device_is_listed_with_its_uuid(self):
        volume_uuid = str(uuid.uuid4())
        device = self.loop_device(volume_uuid)
        done = subprocess.run([self.daemon.tree.daemon, "--dumpvol"], capture_output=True,
                              text=True, timeout=WAIT, env=self.daemon.environment(False))
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [LINE.match(line) for line in done.stdout.splitlines()]
        self.assertTrue(rows and all(rows), done.stdout)
        ours = [m.groups() for m in rows if m.group(1) == device]
        self.assertEqual(ours, [(device, str(os.stat(device).st_rdev & 0xFFFFFFFF), "-", "-",
                                 "ext4", volume_uuid, "16")], done.stdout)


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
