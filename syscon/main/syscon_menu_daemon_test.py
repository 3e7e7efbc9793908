#!/usr/bin/python3
"""trov_syscon's management menu against the real daemon in the root
sandbox: the login between the summary and the menu, the menu's rows on
the products, the locks that remote management's value flags put on them,
and the small actions (lock, exit, shut down, licensing notices).

Usage: syscon_menu_daemon_test.py --build-dir DIR [TEST...]"""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import syscon_summary_daemon_test as base  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

SHUTDOWN = "/sbin/shutdown"
SUMMARY = "<ENTER> Enter management mode"
MENU = "<ESC> Lock screen"
LOGIN = "Login to the management mode"
TITLE = "Zorv Trove Cache Server, version"
BORDER = "\u2502"
ENFORCED = "This setting has been set by Zorv Overseer."
NOTICES = "/opt/zorv/trov/share/doc/licensing_notices"
CACHE_PATHS = ["plugins.scache.cache_entries", "plugins.scache.hmac_key", "plugins.scache.port"]

NOT_LOGIN_ROWS = ["Configure cache", "", "Change administrator password", "", "Licensing notices",
                  "", "Lock screen", "", "Exit console"]
APPLIANCE_ROWS = ["Configure network", "", "Configure cache", "", "Change administrator password",
                  "", "Configure updates", "Perform appliance update", "",
                  "Reset ZAL configuration", "", "Access system logs", "", "Licensing notices", "",
                  "Shut down system", "", "Lock screen"]
EVERY_FEATURE_ROWS = ["Configure network", "", "Configure cache", "", "vShield registration", "",
                      "Change administrator password", "", "Configure updates",
                      "Perform appliance update", "", "Reset ZAL configuration", "",
                      "Access system logs", "", "Licensing notices", "", "Shut down system", "",
                      "Lock screen"]


def has_test_products():
    """Whether the build has the test-only product rows."""
    with open(os.path.join(base.BUILD_DIR, "CMakeCache.txt")) as f:
        return "TROV_TEST_PRODUCTS:BOOL=ON" in f.read()


def power_commands():
    with open(os.environ["TROV_SANDBOX_POWER_LOG"]) as f:
        return f.read().splitlines()


def crypt_hash(password):
    return subprocess.run(["openssl", "passwd", "-6", password], capture_output=True, text=True,
                          check=True).stdout.strip()


def flags(paths, value=1):
    """The configuration engine's value flags member enforcing paths."""
    return {"_value_flags": {path: {"set_by_zal_flag": value} for path in paths}}


def pane_geometry(columns):
    """Left pane width and right pane column of the management view."""
    if columns % 2 == 0:
        return columns // 2 - 1, columns // 2 - 1
    return columns // 2, columns // 2


def menu_rows(screen, columns):
    """The rows of the left pane from the first menu row to the last, blank
    rows as ""."""
    left, _ = pane_geometry(columns)
    lines = [line[:left].strip() for line in screen.splitlines()[3:]]
    lines = [line for line in lines if line != "<ENTER> Change setting"]
    while lines and not lines[0]:
        lines.pop(0)
    while lines and not lines[-1]:
        lines.pop()
    return lines


def status_pane(screen, columns):
    """The right pane's text, joined into one line."""
    _, right = pane_geometry(columns)
    words = " ".join(line[right:] for line in screen.splitlines()[3:])
    return " ".join(words.replace(MENU, "").split())


class MenuTest(base.ConsoleTest):
    columns = 80

    def open_menu(self, pane, password=None):
        pane.shows(SUMMARY)
        pane.keys("Enter")
        if password is not None:
            pane.shows(LOGIN)
            pane.keys(password, "Enter", "Enter")
        return pane.shows(MENU)

    def go_to(self, pane, rows, label):
        """Highlights the row label, counting from the first row."""
        labels = [row for row in rows if row]
        pane.keys(*(["Down"] * labels.index(label)))

    def pane_of(self, pane, text):
        deadline = time.monotonic() + running_daemon.WAIT
        while True:
            shown = status_pane(pane.screen(), self.columns)
            if text in shown:
                return shown
            if time.monotonic() > deadline:
                raise AssertionError("status pane %r has no %r" % (shown, text))
            time.sleep(0.05)

    def gone(self, pane, text):
        base.wait_for(lambda: text not in pane.screen(), "%r to go" % text)

    def add_eth1(self):
        """The guest network's interface, whose address the guest-protection
        console checks at start."""
        subprocess.run(["ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"],
                       check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "eth1"])
        subprocess.run(["ip", "addr", "add", "192.0.2.30/24", "dev", "eth1"], check=True)

    def never_shows(self, pane, text, seconds=1.5):
        """text stays away for a while (a wait for nothing to happen)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertNotIn(text, pane.screen())
            time.sleep(0.05)


class MenuOnTrov(MenuTest):
    def test_without_a_password_enter_opens_the_rows_of_a_terminal(self):
        self.start_daemon()
        pane = self.pane()
        screen = self.open_menu(pane)
        self.assertEqual(menu_rows(screen, 80), NOT_LOGIN_ROWS)
        self.assertNotIn(LOGIN, screen)
        # The first row sits on pane row 3 (neither login console nor updates).
        self.assertTrue(screen.splitlines()[6][:39].strip().startswith("Configure cache"))
        self.pane_of(pane, "Configure Zorv Trove Cache settings")
        self.pane_of(pane, "iptables -I INPUT -p udp --dport %d -j ACCEPT" % base.PORT)
        for label, text in [("Change administrator password", "Change administrator password "
                             "for unlocking the console and accessing this screen"),
                            ("Licensing notices", "licence texts of software by other authors"),
                            ("Lock screen", "Lock this screen and return to the basic information "
                             "page"),
                            ("Exit console", "Exit this console and return to the command line")]:
            pane.keys("Down")
            self.pane_of(pane, text)
        pane.keys("Down")  # wraps to the first row
        self.pane_of(pane, "Configure Zorv Trove Cache settings")

    def test_pane_widths_follow_the_terminal_and_a_resize(self):
        self.start_daemon()
        pane = self.pane()
        screen = self.open_menu(pane)
        hint = [line for line in screen.splitlines() if MENU in line][0]
        self.assertEqual(hint.index(MENU), 39 + 1)
        pane.resize(81, 24)
        self.columns = 81
        deadline = time.monotonic() + running_daemon.WAIT
        while True:
            lines = [line for line in pane.screen().splitlines() if MENU in line]
            if lines and lines[0].index(MENU) == 40 + 1:
                break
            self.assertLess(time.monotonic(), deadline, pane.screen())
            time.sleep(0.05)
        self.assertEqual(menu_rows(pane.screen(), 81), NOT_LOGIN_ROWS)

    def test_escape_and_lock_screen_lock_and_exit_console_ends_with_0(self):
        self.start_daemon()
        pane = self.pane()
        self.open_menu(pane)
        pane.keys("Escape")
        pane.shows(SUMMARY)
        self.open_menu(pane)
        self.go_to(pane, NOT_LOGIN_ROWS, "Lock screen")
        pane.keys("Enter")
        pane.shows(SUMMARY)
        self.open_menu(pane)
        self.go_to(pane, NOT_LOGIN_ROWS, "Exit console")
        pane.keys("Enter")
        self.assertEqual(pane.status(), 0)

    def test_licensing_notices_show_the_file_and_a_missing_one_nothing(self):
        self.start_daemon()
        os.makedirs(os.path.dirname(NOTICES), exist_ok=True)
        with open(NOTICES, "w") as f:
            f.write("Notice line one of the bundled software\n" + "x" * 70000)
        pane = self.pane()
        self.open_menu(pane)
        self.go_to(pane, NOT_LOGIN_ROWS, "Licensing notices")
        pane.keys("Enter")
        pane.shows("Notice line one of the bundled software")
        pane.shows("CLOSE")
        pane.keys("Escape")
        pane.shows(MENU)
        os.unlink(NOTICES)
        pane.keys("Enter")
        self.never_shows(pane, "CLOSE")


class PasswordAsHash(MenuTest):
    settings = {"plugins.syscon.admin_password": crypt_hash("s3cret pass")}

    def test_the_right_password_opens_a_wrong_one_waits_and_cancel_keeps_it_locked(self):
        self.start_daemon()
        pane = self.pane()
        pane.shows(SUMMARY)
        # Escape and CANCEL: locked, no box.
        for leave in (["Escape"], ["Tab", "Left", "Enter"]):
            pane.keys("Enter")
            pane.shows(LOGIN)
            pane.keys("typed")
            pane.keys(*leave)
            self.gone(pane, LOGIN)
            self.never_shows(pane, "Authentication failed", 0.5)
            self.assertNotIn("Authentication failed", pane.screen())
            self.assertNotIn(MENU, pane.screen())
        # A wrong one: the box, and what is typed during the wait is dropped.
        pane.keys("Enter")
        pane.shows(LOGIN)
        pane.keys("wrong", "Enter", "Enter")
        pane.keys("Enter", "s3cret pass", "Enter", "Enter")
        pane.shows("Invalid password entered")
        pane.keys("Enter")
        pane.shows(SUMMARY)
        self.never_shows(pane, LOGIN)
        self.assertNotIn(MENU, pane.screen())
        self.open_menu(pane, "s3cret pass")
        pane.keys("Escape")
        pane.shows(SUMMARY)
        pane.keys("Enter")
        pane.shows(LOGIN)


    def over_the_summary(self, pane, box_text, width):
        """The screen once the box with box_text stands on the summary of a
        terminal width columns wide: the summary's title and hint above and
        below it, its border left and right of it."""
        def around():
            screen = pane.screen()
            rows = [line for line in screen.splitlines() if box_text in line]
            if (TITLE in screen and SUMMARY in screen and rows and len(rows[0]) == width
                    and rows[0][0] == BORDER and rows[0][-1] == BORDER
                    and rows[0].count(BORDER) == 4):
                return screen
            return None
        try:
            return base.wait_for(around, "the box over the summary")
        except AssertionError:
            raise AssertionError("%r is not over the summary:\n%s" % (box_text, pane.screen()))

    def screen_becomes(self, pane, expected):
        try:
            base.wait_for(lambda: pane.screen() == expected, "the screen")
        except AssertionError:
            raise AssertionError("the screen is\n%s\nnot\n%s" % (pane.screen(), expected))

    def test_boxes_stand_over_the_summary_also_after_a_resize_and_leave_it_as_it_was(self):
        self.start_daemon()
        pane = self.pane()
        summary = pane.shows(SUMMARY)
        pane.keys("Enter")
        self.over_the_summary(pane, "Password:", 80)
        pane.keys("wrong", "Enter", "Enter")
        self.over_the_summary(pane, "Invalid password entered", 80)
        pane.keys("Enter")
        self.screen_becomes(pane, summary)

        pane.keys("Enter")
        self.over_the_summary(pane, "Password:", 80)
        pane.resize(100, 30)
        self.over_the_summary(pane, "Password:", 100)
        pane.keys("wrong", "Enter", "Enter")
        self.over_the_summary(pane, "Invalid password entered", 100)
        pane.resize(80, 24)
        self.over_the_summary(pane, "Invalid password entered", 80)
        pane.keys("Enter")
        self.screen_becomes(pane, summary)


class PasswordAsText(MenuTest):
    settings = {"plugins.syscon.admin_password": "plain-text"}

    def test_a_password_set_from_outside_is_compared_as_text(self):
        self.start_daemon()
        pane = self.pane()
        self.open_menu(pane, "plain-text")


class EnforcedCache(MenuTest):
    settings = flags(CACHE_PATHS)

    def test_all_three_lock_configure_cache_and_enter_does_nothing(self):
        self.start_daemon()
        pane = self.pane()
        self.open_menu(pane)
        self.pane_of(pane, ENFORCED)
        self.assertNotIn("iptables", status_pane(pane.screen(), 80))
        pane.keys("Enter")
        self.never_shows(pane, "OK")


class TwoOfThreeCachePaths(MenuTest):
    settings = flags(CACHE_PATHS[:2])

    def test_leave_configure_cache_enabled(self):
        self.start_daemon()
        pane = self.pane()
        self.open_menu(pane)
        shown = self.pane_of(pane, "Configure Zorv Trove Cache settings")
        self.assertNotIn(ENFORCED, shown)


class ApplianceMenu(MenuTest):
    product = "TROVA"

    def setUp(self):
        super().setUp()
        base.ensure_trov_account()
        base.write("/etc/sysconfig/network", "NETWORKING=yes\n")
        base.write("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\nBOOTPROTO=dhcp\n")
        base.clear_tool_log()
        open(os.environ["TROV_SANDBOX_POWER_LOG"], "w").close()


class MenuOnTheAppliance(ApplianceMenu):
    settings = flags(["plugins.syscon.updates_enabled"])

    def test_rows_and_updates_enabled_alone_leave_configure_updates_free(self):
        self.start_daemon()
        pane = self.pane(env={"TERM": "screen"})
        screen = self.open_menu(pane)
        self.assertEqual(menu_rows(screen, 80), APPLIANCE_ROWS)
        self.assertTrue(screen.splitlines()[4][:39].strip().startswith("Configure network"))
        self.go_to(pane, APPLIANCE_ROWS, "Configure updates")
        self.pane_of(pane, "Configure updates for Zorv Trove Cache Appliance")

    def test_shut_down_restart_and_cancel(self):
        self.start_daemon()
        pane = self.pane(env={"TERM": "screen"})
        self.open_menu(pane)
        self.go_to(pane, APPLIANCE_ROWS, "Shut down system")
        self.pane_of(pane, "Shut down or restart this server")
        pane.keys("Enter")
        pane.shows("Shut down or restart the Zorv Trove Cache Server?")
        pane.keys("Enter")  # CANCEL
        pane.shows(MENU)
        self.assertEqual(power_commands(), [])
        self.assertFalse(pane.ended())

        os.chmod(SHUTDOWN, 0o644)
        pane.keys("Enter")
        pane.shows("Shut down or restart the Zorv Trove Cache Server?")
        pane.keys("Right", "Enter")
        pane.shows("Cannot shut down system, please shut down manually")
        pane.keys("Enter")
        os.chmod(SHUTDOWN, 0o755)

        pane.keys("Enter")
        pane.shows("Shut down or restart the Zorv Trove Cache Server?")
        pane.keys("Right", "Right", "Enter")
        base.wait_for(power_commands, "the restart")
        self.assertEqual(power_commands(), [SHUTDOWN + " -r now"])
        time.sleep(0.5)
        self.assertFalse(pane.ended(), "the console waits for the system to go down")


class SystemUpdatesEnforced(ApplianceMenu):
    settings = flags(["plugins.syscon.system_upd_enabled"])

    def test_lock_configure_updates(self):
        self.start_daemon()
        pane = self.pane(env={"TERM": "screen"})
        self.open_menu(pane)
        self.go_to(pane, APPLIANCE_ROWS, "Configure updates")
        self.pane_of(pane, ENFORCED)


class ShutDownOnTheAppliance(ApplianceMenu):
    def test_shut_down_leaves_h_now(self):
        self.start_daemon()
        pane = self.pane(env={"TERM": "screen"})
        self.open_menu(pane)
        self.go_to(pane, APPLIANCE_ROWS, "Shut down system")
        pane.keys("Enter")
        pane.shows("Shut down or restart the Zorv Trove Cache Server?")
        pane.keys("Right", "Enter")
        base.wait_for(power_commands, "the shutdown")
        self.assertEqual(power_commands(), [SHUTDOWN + " -h now"])
        time.sleep(0.5)
        self.assertFalse(pane.ended())


class EveryFeature(ApplianceMenu):
    product = "TROVX"

    def setUp(self):
        if not has_test_products():
            self.skipTest("the build has no test-only product rows")
        super().setUp()

    def test_rows_of_the_test_product_row(self):
        self.add_eth1()
        self.start_daemon()
        # Its 20 rows reach the enter hint's row on 24 lines.
        pane = self.pane(env={"TERM": "screen"}, height=30)
        screen = self.open_menu(pane)
        self.assertNotIn("Failed to initialize network interface", screen)
        self.assertEqual(menu_rows(screen, 80), EVERY_FEATURE_ROWS)

    def test_without_eth1_the_warning_offers_only_shut_down(self):
        self.start_daemon()
        pane = self.pane(env={"TERM": "screen"})
        screen = pane.shows("Failed to initialize network interface")
        self.assertIn("Cannot bring up network interface for communication with ESXi.", screen)
        self.assertIn("SHUT DOWN", screen)
        self.assertNotIn("CANCEL", screen)
        pane.keys("Enter")
        base.wait_for(power_commands, "the shutdown")
        self.assertEqual(power_commands(), [SHUTDOWN + " -h now"])


def set_build_dir(path):
    base.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=base.TOOLS)
