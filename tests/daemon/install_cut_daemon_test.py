#!/usr/bin/python3
"""A module install cut by a kill of the scanner at each of its steps, then
a start: the module set is always the old one or the new one, nothing
staged is left and the appliance scans. And the snapshot before an update
on a backup folder too small for it: the run fails before anything is
installed and keeps no cut copy. Against the loopback nginx of
update_server.py (engine 100 -> 110, archives 50 -> 60); the kill comes
from the install's step hook of the test products' build.

Usage: install_cut_daemon_test.py --build-dir DIR [TEST...]"""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scan_request_daemon_test  # noqa: E402
import update_runs_daemon_test  # noqa: E402
import update_server  # noqa: E402
from sandboxed import wait_for  # noqa: E402
from update_runs_daemon_test import GUI, FAILED, Listener, module_files  # noqa: E402

BUILD_DIR = None
WAIT = running_daemon.WAIT
KILL_STEP_VARIABLE = "TROV_TEST_INSTALL_KILL_STEP_FILE"
KILL_ORDER = "/run/install-kill-step"
BACKUP = os.path.join(install_tree.MODULES, "data", "backup")
INSTALLED = ("zm001_64.dat", "zm002_64.dat")
# Keeping and staging each of two files, the journal, two renames, the
# folder's sync and the journal's close: a bound, never reached.
MOST_STEPS = 40


def staged_leftovers():
    return [n for n in os.listdir(install_tree.MODULES) if n.startswith((".upd-", "..install"))
            or n == ".install-journal"]


def scans(test):
    path = scan_request_daemon_test.write_file("cut-install.txt",
                                               scan_request_daemon_test.TEST_STRING)
    reply = scan_request_daemon_test.scan(scan_request_daemon_test.ONDEMAND, path)
    test.assertEqual(reply["status"], 300, reply)


class Server(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not update_server.available(BUILD_DIR):
            raise unittest.SkipTest("the build made no signed test update tree")
        cls.server = update_server.UpdateServer(BUILD_DIR)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        running_daemon.kill_leftovers()
        cls.server.stop()

    def daemon(self):
        daemon = running_daemon.RunningDaemon(BUILD_DIR, settings=self.server.settings())
        self.addCleanup(running_daemon.kill_leftovers)
        daemon.install()
        # Engine build 100 and archives build 50 installed: the update
        # replaces both, keeping the old files aside.
        for name in INSTALLED:
            shutil.copy(os.path.join(update_server.tree_dir(BUILD_DIR), "modules", name),
                        install_tree.MODULES)
        return daemon

    def update(self, daemon):
        gui = Listener(daemon.client())
        self.addCleanup(gui.client.close)
        gui.client.connection_check(component=GUI, name="cut_test", timeout=WAIT)
        root = daemon.client()
        self.addCleanup(root.close)
        root.connection_check(component=update_runs_daemon_test.CLI, name="cut_test",
                              timeout=WAIT)
        update_runs_daemon_test.UpdateDaemon.update(root)
        return gui


def run_ended(gui):
    """Whether the run ended or took the scanner with it."""
    try:
        message = gui.client.receive(0.2)
    except TimeoutError:
        return False
    except (EOFError, OSError):
        return True
    gui.seen.append(message)
    return gui.idle()


class CutInstall(Server):
    def test_a_kill_at_each_step_then_a_start_leaves_the_old_or_the_new_set(self):
        outcomes, events = {}, ""
        old = new = None
        for step in range(1, MOST_STEPS + 1):
            with self.subTest(step=step):
                daemon = self.daemon()
                with open(KILL_ORDER, "w") as f:
                    f.write(str(step))
                daemon.start(**{KILL_STEP_VARIABLE: KILL_ORDER})
                daemon.wait_started()
                if old is None:
                    old = module_files()
                mark = len(running_daemon.syslog())
                gui = self.update(daemon)
                wait_for(lambda: not os.path.exists(KILL_ORDER) or run_ended(gui),
                         "the kill or the end of the run")
                if os.path.exists(KILL_ORDER):
                    # Past the last step: the install ran whole.
                    os.unlink(KILL_ORDER)
                    new = module_files()
                    daemon.stop()
                    break
                # The scanner was killed at the step; the next start without
                # the hook (the manager's restart may have come first).
                asked = self.server.gets("update.ver")
                daemon.stop()
                running_daemon.kill_leftovers()
                daemon.start()
                daemon.wait_started()
                outcomes[step] = module_files()
                self.assertEqual(staged_leftovers(), [])
                # No second update run brought a set: the start settled it.
                self.assertEqual(self.server.gets("update.ver"), asked)
                scans(self)
                logged = running_daemon.syslog_settled(mark)
                self.assertNotIn("the old module file is lost", logged)
                events += logged
                daemon.stop()
        self.assertIsNotNone(new, "no run got past the last step")
        self.assertEqual({name for name in old if old[name] != new[name]}, set(INSTALLED))
        for step, files in sorted(outcomes.items()):
            self.assertIn(files, (old, new), "a mixed set after a kill at step %d" % step)
        # Cut before the journal: the old set; after it: the new one.
        self.assertEqual(outcomes[1], old)
        self.assertEqual(outcomes[max(outcomes)], new)
        for said in ("staged copies removed", "the new module set completed"):
            self.assertIn("Module installation in %s was cut" % install_tree.MODULES, events)
            self.assertIn(said, events)


class SmallSnapshotFolder(Server):
    def test_a_snapshot_that_does_not_fit_fails_the_run_and_keeps_no_cut_copy(self):
        daemon = self.daemon()
        # Room for the settings record and less than the module copies.
        pages = [-(-len(data) // 4096) for data in module_files().values()]
        size = 4096 * (1 + sum(pages) // 2)
        os.makedirs(BACKUP, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", BACKUP],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", BACKUP])
        mark = len(running_daemon.syslog())
        daemon.start()
        daemon.wait_started()
        before = module_files()
        gui = self.update(daemon)
        gui.until(Listener.idle, "the failed run")
        self.assertEqual(gui.ends(), [FAILED], gui.phases())
        self.assertEqual(module_files(), before)
        self.assertEqual([n for n in os.listdir(BACKUP) if n not in ("config.xml", "db.xml")],
                         [])
        # The event may reach the log after the run's end is reported.
        wait_for(lambda: "Module snapshot not written to %s/" % BACKUP
                 in running_daemon.syslog()[mark:], "the snapshot's event")
        daemon.stop()


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path
    update_runs_daemon_test.set_build_dir(path)
    scan_request_daemon_test.BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
