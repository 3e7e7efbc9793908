#!/usr/bin/python3
"""trov_syscon's appliance items in the root sandbox: SFTP access to the
system logs through passwd, the sshd service script and chkconfig (tool
recorders), with the host-key fingerprints from ssh-keygen, against the
real daemon; the product package's installation with rpm (tool recorder)
against the fake daemon's update list and download replies.

Usage: syscon_update_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "daemon"))
import syscon_forms_daemon_test as forms  # noqa: E402
import syscon_menu_daemon_test as menu  # noqa: E402
import syscon_summary_daemon_test as base  # noqa: E402
import console_pane  # noqa: E402
import install_tree  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import syscon_guests_fake_daemon_test as fake  # noqa: E402

PASSWD = "/usr/bin/passwd"
SSHD = "/etc/init.d/sshd"
CHKCONFIG = "/sbin/chkconfig"
KEYGEN = "/usr/bin/ssh-keygen"
RPM = "/bin/rpm"
TOOLS = base.TOOLS + (PASSWD, SSHD, CHKCONFIG, KEYGEN, RPM)
DOWNLOAD = "/tmp/trov-Ab12Z9"
PACKAGE = DOWNLOAD + "/trov-1.2.6.1.rpm"
UPDATE_FAILED = "Appliance update has failed"
FORM = "SFTP access to the system logs"
RSA = "2048 3a:4f:00:ab /etc/ssh/ssh_host_rsa_key.pub (RSA)\n"


def tool(path, **files):
    """Writes the recorder's control files of path (stdout, status, runs)."""
    control = os.environ["TROV_SANDBOX_TOOLS"] + path
    os.makedirs(control, exist_ok=True)
    for name in ("stdout", "status", "runs", "runs.count"):
        if os.path.exists(os.path.join(control, name)):
            os.unlink(os.path.join(control, name))
    for name, value in files.items():
        with open(os.path.join(control, name), "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))


def records(path):
    with open(os.path.join(os.environ["TROV_SANDBOX_TOOLS"], "log")) as f:
        return [json.loads(line) for line in f if line.strip() and json.loads(line)["tool"] == path]


class SystemLogs(forms.ApplianceForms):
    enabled = 0
    password = ""

    def setUp(self):
        self.settings = dict(self.settings, **{
            "daemon.settings.appliance.ssh_enabled": self.enabled,
            "daemon.settings.appliance.ssh_password": self.password})
        for path in (PASSWD, SSHD, CHKCONFIG):
            tool(path)
        tool(KEYGEN, stdout=RSA)
        super().setUp()
        self.go_to(self.console, menu.APPLIANCE_ROWS, "Access system logs")

    def appliance(self):
        return self.stored("daemon.settings.appliance")

    def apply(self, *keys):
        """Opens the form, types keys from the access box on, then APPLY."""
        pane = self.console
        pane.keys("Enter")
        pane.shows(FORM)
        pane.keys(*keys)
        pane.keys("Enter")

    def switch_runs(self):
        return base.tool_runs(PASSWD) + base.tool_runs(SSHD) + base.tool_runs(CHKCONFIG)


class SwitchingOn(SystemLogs):
    def test_runs_the_tools_stores_the_hash_and_the_same_password_runs_nothing(self):
        pane = self.console
        self.pane_of(pane, "Current SFTP status: - disabled")
        # Check the box, the password, "Show password", APPLY.
        self.apply("Space", "Tab", "log secret", "Tab", "Tab")
        base.wait_for(lambda: self.appliance()["ssh_enabled"] == 1, "ssh_enabled stored")
        self.assertEqual(self.switch_runs(), [[PASSWD, "--stdin", "logs"], [SSHD, "start"],
                                              [CHKCONFIG, "sshd", "on"]])
        self.assertEqual(records(PASSWD)[0]["stdin"], "log secret")
        stored = self.appliance()["ssh_password"]
        self.assertTrue(stored.startswith("$6$"), stored)
        self.assertNotIn("log secret", stored)
        shown = self.pane_of(pane, "- enabled")
        self.assertIn("RSA Fingerprint: 3a:4f:00:ab", shown)
        self.assertEqual(base.tool_runs(KEYGEN)[0],
                         [KEYGEN, "-l", "-f", "/etc/ssh/ssh_host_rsa_key.pub"])

        base.clear_tool_log()
        self.apply("Tab", "log secret", "Tab", "Tab")
        pane.shows(menu.MENU)
        self.never_shows(pane, "Password changed")
        self.assertEqual(self.switch_runs(), [])
        self.assertEqual(self.appliance()["ssh_password"], stored)

        self.apply("Tab", "other secret", "Tab", "Tab")
        pane.shows("SFTP password has been changed.")
        pane.keys("Enter")
        base.wait_for(lambda: self.appliance()["ssh_password"] != stored, "the new hash")
        self.assertEqual(records(PASSWD)[0]["stdin"], "other secret")

    def test_an_empty_box_gets_the_invalid_password_dialog_and_the_form_again(self):
        pane = self.console
        self.apply("Space", "Tab", "Tab", "Tab")
        pane.shows("Please enter non-empty password.")
        pane.keys("Enter")
        pane.shows(FORM)
        pane.keys("Escape")
        pane.shows(menu.MENU)
        self.assertEqual(self.switch_runs(), [])
        self.assertEqual(self.appliance()["ssh_enabled"], 0)

    def test_a_failing_step_shows_its_output_and_stores_nothing(self):
        tool(SSHD, runs=[{"status": 1, "stderr": "sshd: cannot bind\n"}])
        pane = self.console
        self.apply("Space", "Tab", "log secret", "Tab", "Tab")
        pane.shows("Cannot change SFTP settings")
        pane.shows("Error enabling SFTP access: /etc/init.d/sshd: sshd: cannot")
        pane.keys("Enter")
        self.assertEqual(self.switch_runs(), [[PASSWD, "--stdin", "logs"], [SSHD, "start"]])
        self.assertEqual(self.appliance()["ssh_enabled"], 0)


class SwitchingOff(SystemLogs):
    enabled = 1
    password = menu.crypt_hash("old secret")

    def test_runs_the_tools_and_keeps_the_password(self):
        pane = self.console
        self.pane_of(pane, "- enabled")
        self.apply("Space", "Tab")
        base.wait_for(lambda: self.appliance()["ssh_enabled"] == 0, "ssh_enabled stored")
        self.assertEqual(self.switch_runs(), [[PASSWD, "-l", "logs"], [SSHD, "stop"],
                                              [CHKCONFIG, "sshd", "off"]])
        self.assertEqual(self.appliance()["ssh_password"], self.password)
        self.pane_of(pane, "- disabled")

    def test_a_silent_sshd_stop_failure_is_code_1(self):
        tool(SSHD, runs=[{"status": 3}])
        pane = self.console
        self.apply("Space", "Tab")
        pane.shows("Error disabling SFTP access: error code 1")
        pane.keys("Enter")
        self.assertEqual(self.appliance()["ssh_enabled"], 1)


class EnforcedSshEnabled(SystemLogs):
    settings = menu.flags(["daemon.settings.appliance.ssh_enabled"])

    def test_the_commands_run_and_the_stored_value_stays(self):
        pane = self.console
        self.apply("Space", "Tab", "log secret", "Tab", "Tab")
        base.wait_for(lambda: self.appliance()["ssh_password"].startswith("$6$"),
                      "the password stored")
        self.assertEqual(len(self.switch_runs()), 3)
        self.assertEqual(self.appliance()["ssh_enabled"], 0)
        pane.shows(menu.MENU)


def strings(*texts):
    return b"".join(t.encode() + b"\0" for t in texts)


def update_list(version):
    """Reply 119: no operating-system packages, the product version."""
    return fake.frame([119, 0, 0x2000600, 0, 0, 0, 0, 0, 44, 0], strings(version))


def download(directory, package):
    """Reply 126: the temporary directory and the package file."""
    return fake.frame([126, 0, 0x2000600, 0, 0, 32, 33 + len(directory)],
                      strings(directory, package))


def security_status(bits):
    return fake.frame([2052, 0, 0, 0, 0] + list(struct.unpack("<II", struct.pack("<Q", bits)))
                      + [0] * 4)


class ProductPackage(unittest.TestCase):
    """The test-only product row offering product updates, against the fake
    daemon."""

    def setUp(self):
        if not menu.has_test_products():
            self.skipTest("the build has no test-only product rows")
        install_tree.clear()
        install_tree.build_tree(fake.BUILD_DIR, product="TROVX", modules=False)
        settings = dict(fake.SETTINGS)
        settings["plugins.syscon"] = dict(settings["plugins.syscon"], updates_enabled=1)
        settings["plugins.scache"] = dict(running_daemon.SCACHE_SETTINGS)
        self.daemon = subprocess.Popen(
            ["/usr/bin/python3", fake.FAKE_DAEMON, "--daemon-path", install_tree.DAEMON,
             "--socket", "@trov-console-test", "--product", "trov_linux",
             "--settings", json.dumps(settings)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_daemon)
        self.assertEqual(self.daemon.stdout.readline().strip(), "ready")
        base.ensure_trov_account()
        base.write(forms.NETWORK, "NETWORKING=yes\n")
        base.write(forms.ETH0, "DEVICE=eth0\nBOOTPROTO=dhcp\n")
        subprocess.run(["ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"],
                       check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "eth1"])
        subprocess.run(["ip", "addr", "add", "192.0.2.30/24", "dev", "eth1"], check=True)
        shutil.rmtree(DOWNLOAD, ignore_errors=True)
        os.mkdir(DOWNLOAD, 0o700)
        with open(PACKAGE, "w") as f:
            f.write("package")
        tool(RPM)
        base.clear_tool_log()

    def stop_daemon(self):
        self.daemon.stdin.close()
        self.daemon.wait(60)
        self.daemon.stdout.close()

    def command(self, line):
        self.daemon.stdin.write(line + "\n")
        self.daemon.stdin.flush()
        self.assertEqual(self.daemon.stdout.readline().strip(), "done " + line)

    def install(self, directory, package):
        """Opens the menu on an offered product update and says YES."""
        self.command("reply 119 " + update_list("1.2.6.1"))
        self.command("reply 126 " + download(directory, package))
        pane = console_pane.Pane(env={"TERM": "screen", "TMPDIR": "/tmp"}, height=30)
        self.addCleanup(pane.close)
        pane.shows(menu.SUMMARY)
        self.command("send " + security_status(0x8000))
        pane.keys("Enter")
        pane.shows(menu.MENU)
        rows = [row for row in menu.EVERY_FEATURE_ROWS if row]
        pane.keys(*["Down"] * rows.index("Perform appliance update"))
        pane.shows("Version 1.2.6.1 is available")
        pane.keys("Enter")
        pane.shows("version 1.2.6.1")
        pane.shows("Continue with update?")
        pane.keys("Right", "Enter")
        return pane

    def test_rpm_installs_the_download_removes_it_and_the_console_restarts(self):
        pane = self.install(DOWNLOAD, PACKAGE)
        pane.shows("Console restart required")
        self.assertEqual(base.tool_runs(RPM), [[RPM, "-U", PACKAGE]])
        self.assertFalse(os.path.exists(DOWNLOAD))
        console = console_pane.console_pids()
        pane.keys("Enter")
        base.wait_for(lambda: menu.SUMMARY in pane.screen() and menu.MENU not in pane.screen(),
                      "the restarted console's summary")
        self.assertEqual(console_pane.console_pids(), console, "replaced in its own process")
        self.assertFalse(pane.ended())

    def test_an_rpm_failure_shows_its_output(self):
        tool(RPM, runs=[{"status": 1, "stderr": "rpm: dependencies are missing"}])
        pane = self.install(DOWNLOAD, PACKAGE)
        pane.shows(UPDATE_FAILED)
        pane.shows("Error upgrading Zorv Trove Cache package: rpm: dependencies")
        pane.keys("Enter")
        pane.shows(menu.MENU)
        self.assertFalse(os.path.exists(DOWNLOAD))

    def test_a_download_of_another_shape_runs_nothing(self):
        other = "/tmp/trov-Ab12Z9x"
        os.makedirs(other, exist_ok=True)
        self.addCleanup(shutil.rmtree, other, True)
        for directory, package in [("/etc", "/etc/passwd"), (other, other + "/p.rpm"),
                                   (DOWNLOAD, "/tmp/trov-1.2.6.1.rpm")]:
            with self.subTest(directory=directory):
                pane = self.install(directory, package)
                pane.shows(UPDATE_FAILED)
                pane.shows("Error fetching Zorv Trove Cache package file")
                pane.close()
        self.assertEqual(base.tool_runs(RPM), [])
        self.assertTrue(os.path.exists("/etc/passwd"))
        self.assertTrue(os.path.exists(PACKAGE))


def set_build_dir(path):
    forms.set_build_dir(path)
    fake.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=TOOLS)
