#!/usr/bin/python3
"""trov_syscon's appliance items in the root sandbox: SFTP access to the
system logs through passwd, the sshd service script and chkconfig (tool
recorders), with the host-key fingerprints from ssh-keygen, against the
real daemon; the operating-system update with yum (tool recorder) after
the real daemon's own check with it, by hand and on the daemon's call; the
product package's installation with rpm (tool recorder) and the recorded
operating-system version against the fake daemon's update list and
download replies.

Usage: syscon_update_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import shutil
import struct
import subprocess
import sys
import time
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
YUM = "/usr/bin/yum"
TOOLS = base.TOOLS + (PASSWD, SSHD, CHKCONFIG, KEYGEN, RPM, YUM)
DOWNLOAD = "/tmp/trov-Ab12Z9"
PACKAGE = DOWNLOAD + "/trov-1.2.6.1.rpm"
UPDATE_FAILED = "Appliance update has failed"
FORM = "SFTP access to the system logs"
RSA = "2048 3a:4f:00:ab /etc/ssh/ssh_host_rsa_key.pub (RSA)\n"


def tool(path, **files):
    """Writes the recorder's control files of path (stdout, status, runs, or a
    stand-in behind it: mode, input, real), clearing the earlier ones."""
    control = os.environ["TROV_SANDBOX_TOOLS"] + path
    os.makedirs(control, exist_ok=True)
    for name in ("stdout", "status", "runs", "runs.count", "mode", "input", "real", "hold"):
        if os.path.exists(os.path.join(control, name)):
            os.unlink(os.path.join(control, name))
    for name, value in files.items():
        with open(os.path.join(control, name), "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))


def control_file(path, name):
    return os.path.join(os.environ["TROV_SANDBOX_TOOLS"] + path, name)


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

    def test_an_empty_box_or_one_over_the_limit_gets_its_box_and_the_form_again(self):
        pane = self.console
        for typed, reason in [([], "Please enter non-empty password."),
                              (["x" * 600], "The password is longer than 511 bytes")]:
            self.apply("Space", "Tab", *typed, "Tab", "Tab")
            pane.shows(reason)
            pane.keys("Enter")
            screen = pane.shows(FORM)
            self.assertIn("Passwords can be up to 511 bytes long", screen)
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


CLI_ID = 0x2000101
CHECK, REFRESH = 118, 127
OS_UPDATE_VER = os.path.join(install_tree.CACHE, "os_update.ver")
ROW = "Perform appliance update"
# yum check-update's output as the daemon reads it: two updates and the
# heading of another section, which the daemon passes on unchanged.
CHECK_OUTPUT = ("Updated Packages\n\n"
                "bash.x86_64          4.1.2-48.el6        updates\n"
                "kernel.x86_64        2.6.32-754.el6      updates\n"
                "Obsoleting Packages\n")
BASH = "bash-4.1.2-48.el6.x86_64"
KERNEL = "kernel-2.6.32-754.el6.x86_64"
# From the package list's first page button past the second to NO, and
# on to YES.
NO = ("Tab", "Tab", "Enter")
YES = ("Tab", "Tab", "Right", "Enter")
UPDATE_ARGS = [YUM, "-q", "-d", "0", "-e", "0", "-y", "--rpmverbosity", "error", "update", "--"]
PROXY = {"daemon.settings.proxy.use": 1, "daemon.settings.proxy.server.address": "127.0.0.1",
         "daemon.settings.proxy.server.port": 3128,
         "daemon.settings.proxy.server.credentials.username": "u",
         "daemon.settings.proxy.server.credentials.password": "p w"}
# The yum behind the recorder: "check-update" prints check.out and exits
# with check.status; "update" waits while the file "hold" exists, then
# prints update.err and exits with update.status.
YUM_STANDIN = """#!/usr/bin/python3
import os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
def text(name, default=""):
    try:
        with open(os.path.join(here, name)) as f:
            return f.read()
    except FileNotFoundError:
        return default
if "check-update" in sys.argv:
    sys.stdout.write(text("check.out"))
    sys.exit(int(text("check.status", "0")))
while os.path.exists(os.path.join(here, "hold")):
    time.sleep(0.05)
sys.stderr.write(text("update.err"))
sys.exit(int(text("update.status", "0")))
"""

# rpm behind the recorder: waits while the file "hold" exists, then fails.
RPM_STANDIN = """#!/usr/bin/python3
import os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
while os.path.exists(os.path.join(here, "hold")):
    time.sleep(0.05)
sys.stderr.write("rpm: the service went away\\n")
sys.exit(1)
"""


def received(log):
    """The message ids the fake daemon logged."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [line.split()[0] for line in f if line.strip()]


def recorder_environment():
    """What the recorder's own start adds to an empty environment."""
    tool(YUM)
    subprocess.run([YUM, "--version"], env={}, check=True, stdout=subprocess.DEVNULL)
    added = records(YUM)[-1]["env"]
    base.clear_tool_log()
    return added


def place_yum(**files):
    """The yum stand-in behind the recorder, with its control files."""
    tool(YUM, mode="pass", input="ignore", real=YUM_STANDIN)
    os.chmod(control_file(YUM, "real"), 0o755)
    yum_files(**files)


def yum_files(**files):
    for name, value in files.items():
        path = control_file(YUM, name.replace("_", "."))
        if value is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            with open(path, "w") as f:
                f.write(str(value))


def yum_runs(command):
    return [r for r in records(YUM) if command in r["argv"]]


class OperatingSystemUpdate(forms.ApplianceForms):
    """The appliance with OS updates switched on; the daemon's check runs
    the yum stand-in and its 2052 raises bit 0x10000. The update row's
    colours are those of the other rows on a terminal without the palette,
    so whether it is enabled is told by what Enter on it does."""
    settings = {"plugins.syscon.system_upd_enabled": 1, "plugins.syscon.updates_enabled": 0}

    def before_start(self):
        self.added = recorder_environment()
        place_yum(check_out=CHECK_OUTPUT, check_status=100, update_status=0)

    def ask(self, request):
        """Sends request to the daemon from a test client, as root."""
        with self.daemon.client() as client:
            client.connection_check(component=CLI_ID, name="os_update_test",
                                    timeout=running_daemon.WAIT)
            client.send(request, handle=5, component=CLI_ID)
            client.connection_check(handle=6, component=CLI_ID, timeout=running_daemon.WAIT)

    def opens(self):
        """Enter on the highlighted update row: whether the confirmation
        opens (then closed with NO)."""
        pane = self.console
        pane.keys("Enter")
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            if "Continue with update?" in pane.screen():
                pane.shows("Continue with update?")
                pane.keys(*NO)
                self.gone(pane, "Continue with update?")
                return True
            time.sleep(0.05)
        return False

    def own_environment(self, run):
        """The environment yum got, without the recorder's own additions."""
        return {k: v for k, v in run["env"].items() if self.added.get(k) != v}

    def checked(self):
        """The daemon's check with the stand-in, seen by the console: the
        update row (highlighted) opens."""
        self.ask(CHECK)
        self.go_to(self.console, menu.APPLIANCE_ROWS, ROW)
        base.wait_for(self.opens, "the update row enabled")

    def confirm(self, count):
        """The confirmation's screen, from the highlighted update row."""
        pane = self.console
        self.pane_of(pane, "%d system updates are available" % count)
        pane.keys("Enter")
        return pane.shows("Continue with update?")

    def asked_again(self):
        base.wait_for(lambda: len(yum_runs("check-update")) == 2, "the check asked for")


class ManualUpdate(OperatingSystemUpdate):
    settings = dict(OperatingSystemUpdate.settings, **PROXY)

    def test_yes_runs_yum_over_the_checked_names_and_the_row_waits_for_the_next_report(self):
        pane = self.console
        self.go_to(pane, menu.APPLIANCE_ROWS, ROW)
        self.pane_of(pane, "Perform update of Zorv Trove Cache Appliance")
        self.assertFalse(self.opens(), "nothing reported yet")
        pane.keys("Escape")
        pane.shows(menu.SUMMARY)
        self.never_shows(pane, "Updates are available", seconds=0.5)
        self.ask(CHECK)
        pane.shows("Updates are available")
        self.assertEqual([r["argv"][1:] for r in yum_runs("check-update")],
                         [["-q", "-d", "0", "-e", "0", "--rpmverbosity", "error",
                           "check-update"]])
        pane.keys("Enter")
        pane.shows(menu.MENU)
        self.go_to(pane, menu.APPLIANCE_ROWS, ROW)

        screen = self.confirm(3)
        self.assertIn("The following OS packages will be updated:", screen)
        for name in (BASH, KERNEL, "Obsoleting Packages"):
            self.assertIn(name, screen)
        # Later checks find nothing, until the test says otherwise.
        yum_files(check_out="", check_status=0, hold="")
        pane.keys(*YES)
        pane.shows("Please wait for operating system update to complete")
        base.wait_for(lambda: yum_runs("update"), "yum update")
        yum_files(hold=None)
        pane.shows("We recommend to restart this machine for")
        pane.keys("Enter")
        self.gone(pane, "We recommend")

        update, = yum_runs("update")
        self.assertEqual(update["argv"], UPDATE_ARGS + [BASH, KERNEL])
        self.assertEqual(self.own_environment(update),
                         {"http_proxy": "http://u:p%20w@127.0.0.1:3128"})
        self.assertFalse(os.path.exists(OS_UPDATE_VER), "the daemon sends no OS version")
        self.asked_again()
        self.assertFalse(self.opens(), "disabled until the daemon reports updates again")

        yum_files(check_out=CHECK_OUTPUT, check_status=100)
        self.ask(CHECK)
        base.wait_for(self.opens, "the update row enabled again")
        pane.keys("Escape")
        pane.shows("Updates are available")


class ManualUpdateWithoutProxy(OperatingSystemUpdate):
    def test_an_empty_environment_and_no_restart_box_for_other_names(self):
        yum_files(check_out="bash.x86_64   4.1.2-48.el6   updates\n"
                            "openssh.x86_64   5.3p1-124.el6   updates\n"
                            "zlib.i686   1.2.3-29.el6   updates\n")
        self.checked()
        pane = self.console
        self.confirm(3)
        pane.keys(*YES)
        self.asked_again()
        self.never_shows(pane, "We recommend")
        update, = yum_runs("update")
        self.assertEqual(update["argv"], UPDATE_ARGS + [
            BASH, "openssh-5.3p1-124.el6.x86_64", "zlib-1.2.3-29.el6.i686"])
        self.assertEqual(self.own_environment(update), {})
        self.assertFalse(self.opens())


class FailedManualUpdate(OperatingSystemUpdate):
    def test_shows_the_first_error_line_and_still_clears_the_bit(self):
        yum_files(update_status=1,
                  update_err="Error: Cannot retrieve repository metadata\nPlease verify its path\n")
        self.checked()
        pane = self.console
        self.confirm(3)
        pane.keys(*YES)
        screen = pane.shows("Operating system update has failed")
        self.assertIn("Error during installing updates:", screen)
        self.assertIn("Error: Cannot retrieve repository metadata", screen)
        self.assertNotIn("Please verify", screen)
        pane.keys("Enter")
        self.gone(pane, "Operating system update has failed")
        self.asked_again()
        self.assertFalse(self.opens())
        self.assertFalse(os.path.exists(OS_UPDATE_VER))

    def test_no_installs_nothing(self):
        self.checked()
        pane = self.console
        self.confirm(3)
        pane.keys(*NO)
        self.gone(pane, "Continue with update?")
        self.never_shows(pane, "Please wait", seconds=0.5)
        self.assertEqual(yum_runs("update"), [])
        self.assertTrue(self.opens())


class AutomaticUpdate(OperatingSystemUpdate):
    def test_one_run_at_a_time_and_the_row_waits_for_its_end(self):
        yum_files(hold="", update_status=1, update_err="Error: no space left\n")
        self.checked()
        self.ask(REFRESH)
        base.wait_for(lambda: yum_runs("update"), "the automatic yum run")
        self.assertFalse(self.opens(), "disabled while yum runs")
        self.ask(REFRESH)
        time.sleep(1.5)
        self.assertEqual(len(yum_runs("update")), 1)
        self.assertFalse(self.opens())
        # The console stays responsive meanwhile.
        self.console.keys("Up")
        self.pane_of(self.console, "Configure updates for Zorv Trove Cache Appliance")
        self.console.keys("Down")

        yum_files(hold=None)
        base.wait_for(self.opens, "the row enabled again after the failure")
        update, = yum_runs("update")
        self.assertEqual(update["argv"], UPDATE_ARGS + [BASH, KERNEL])
        self.assertEqual(self.own_environment(update), {})
        self.assertEqual(len(yum_runs("check-update")), 1, "no new check after a failure")

    def test_success_clears_the_bit_and_asks_for_a_check(self):
        self.checked()
        yum_files(check_out="", check_status=0)
        self.ask(REFRESH)
        self.asked_again()
        self.assertEqual(len(yum_runs("update")), 1)
        self.assertFalse(self.opens())
        self.console.keys("Escape")
        self.console.shows(menu.SUMMARY)
        self.never_shows(self.console, "Updates are available")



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


class FakeDaemonConsole(unittest.TestCase):
    """The console of an appliance tree against the fake daemon."""
    product = "TROVA"
    syscon = {}

    def setUp(self):
        install_tree.clear()
        install_tree.build_tree(fake.BUILD_DIR, product=self.product, modules=False)
        settings = dict(fake.SETTINGS)
        settings["plugins.syscon"] = dict(settings["plugins.syscon"], **self.syscon)
        settings["plugins.scache"] = dict(running_daemon.SCACHE_SETTINGS)
        self.fake_settings = settings
        self.start_fake_daemon()
        self.addCleanup(self.stop_daemon)
        base.ensure_trov_account()
        base.write(forms.NETWORK, "NETWORKING=yes\n")
        base.write(forms.ETH0, "DEVICE=eth0\nBOOTPROTO=dhcp\n")

    def start_fake_daemon(self, *options):
        self.daemon = subprocess.Popen(
            ["/usr/bin/python3", fake.FAKE_DAEMON, "--daemon-path", install_tree.DAEMON,
             "--socket", "@trov-console-test", "--product", "trov_linux",
             "--settings", json.dumps(self.fake_settings)] + list(options),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.daemon.stdout.readline().strip(), "ready")

    def stop_daemon(self):
        if self.daemon.stdin.closed:
            return
        self.daemon.stdin.close()
        self.daemon.wait(60)
        self.daemon.stdout.close()

    def command(self, line):
        self.daemon.stdin.write(line + "\n")
        self.daemon.stdin.flush()
        self.assertEqual(self.daemon.stdout.readline().strip(), "done " + line)


class ProductPackage(FakeDaemonConsole):
    """The test-only product row offering product updates, against the fake
    daemon."""
    product = "TROVX"
    syscon = {"updates_enabled": 1}

    def setUp(self):
        if not menu.has_test_products():
            self.skipTest("the build has no test-only product rows")
        super().setUp()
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

    def test_a_daemon_restarted_meanwhile_is_waited_for_and_the_settings_followed_again(self):
        tool(RPM, mode="pass", input="ignore", hold="", real=RPM_STANDIN)
        os.chmod(control_file(RPM, "real"), 0o755)
        pane = self.install(DOWNLOAD, PACKAGE)
        base.wait_for(lambda: base.tool_runs(RPM), "rpm")
        self.stop_daemon()
        os.unlink(control_file(RPM, "hold"))
        pane.shows("Error upgrading Zorv Trove Cache package: rpm: the service")
        pane.keys("Enter")
        pane.shows("Please wait for re-establishing connection to service daemon")
        log = os.path.join(control_file(RPM, ""), "daemon.log")
        self.start_fake_daemon("--log", log)
        self.gone_from(pane, "Waiting for service daemon")
        pane.shows(menu.MENU)
        base.wait_for(lambda: "2050" in received(log), "the subscriptions renewed")
        self.assertFalse(pane.ended())
        self.assertFalse(os.path.exists(DOWNLOAD))

    def gone_from(self, pane, text):
        base.wait_for(lambda: text not in pane.screen(), "%r to go" % text)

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


def os_update_list(packages, version):
    """Reply 119: operating-system packages and the OS version they bring."""
    names = strings(*packages)
    return fake.frame([119, 0, 0x2000600, 0, 0, 0, 44, len(packages), 0, 44 + len(names)],
                      names + strings(version))


SYSTEM_UPDATE_CALL = fake.frame([127, 0, 0x2000600, 0, 0])


class OperatingSystemList(FakeDaemonConsole):
    """The appliance against a fake daemon whose list carries the
    operating-system version (the real daemon's never does)."""
    packages = ["bash-4.1.2-48.el6.x86_64", "zlib-1.2.3-29.el6.i686"]

    def setUp(self):
        super().setUp()
        place_yum(update_status=0)
        base.clear_tool_log()
        self.command("reply 119 " + os_update_list(self.packages, "6.10"))
        self.pane = console_pane.Pane(env={"TERM": "screen"}, height=30)
        self.addCleanup(self.pane.close)
        self.pane.shows(menu.SUMMARY)

    def recorded(self):
        base.wait_for(lambda: os.path.exists(OS_UPDATE_VER), "os_update.ver")
        with open(OS_UPDATE_VER) as f:
            self.assertEqual(f.read(), "6.10\n")
        update, = yum_runs("update")
        self.assertEqual(update["argv"], UPDATE_ARGS + self.packages)


class OperatingSystemVersion(OperatingSystemList):
    syscon = {"system_upd_enabled": 1}

    def test_a_successful_update_by_hand_records_it(self):
        pane = self.pane
        self.command("send " + security_status(0x10000))
        pane.shows("Updates are available")
        pane.keys("Enter")
        pane.shows(menu.MENU)
        pane.keys(*["Down"] * [row for row in menu.APPLIANCE_ROWS if row].index(ROW))
        pane.shows("2 system updates are available")
        pane.keys("Enter")
        pane.shows("Continue with update?")
        pane.keys(*YES)
        self.recorded()

    def test_the_daemons_call_records_it(self):
        self.command("send " + SYSTEM_UPDATE_CALL)
        self.recorded()


class SystemUpdatesSwitchedOff(OperatingSystemList):
    syscon = {"system_upd_enabled": 0}

    def test_the_daemons_call_starts_nothing(self):
        self.command("send " + SYSTEM_UPDATE_CALL)
        time.sleep(1.5)
        self.assertEqual(yum_runs("update"), [])
        self.assertFalse(os.path.exists(OS_UPDATE_VER))


def set_build_dir(path):
    forms.set_build_dir(path)
    fake.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=TOOLS)
