#!/usr/bin/python3
"""trov_syscon runs the VM settings script against the real daemon in the
root sandbox: after a start-up run that asks for the management agent, the
installation form, its run and the answer to the certificate question; the
passwords reach the script only through its environment.

Usage: syscon_vmset_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import pwd
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import syscon_menu_daemon_test as menu  # noqa: E402
import syscon_summary_daemon_test as base  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402

PYTHON2 = base.PYTHON2
SCRIPT = "/opt/zorv/trov/lib/trov_vmset.pyc"
VSHIELD_INFO = "/var/opt/zorv/trov/cache/vshield_info"
RESET_FAILED = "Zorv Overseer agent settings reset failed"
RESET_QUESTION = "Reset settings of Zorv Overseer agent"
QUESTION = ("Received Server certificate details:\nSubject: CN=mgmt.example\n"
            "Issuer: CN=Example CA\x1b[2J\nFingerprint: AA:BB:CC\n"
            "Do you accept server certificate [y/n]?\nDo you accept server certificate [y/n]?\n")


def script(runs):
    """The python2 recorder's runs, one entry each."""
    control = os.environ["TROV_SANDBOX_TOOLS"] + PYTHON2
    with open(control + "/runs", "w") as f:
        json.dump(runs, f)
    if os.path.exists(control + "/runs.count"):
        os.unlink(control + "/runs.count")


def records():
    with open(os.path.join(os.environ["TROV_SANDBOX_TOOLS"], "log")) as f:
        return [json.loads(line) for line in f if line.strip()]


def script_runs():
    return [r for r in records() if r["tool"] == PYTHON2]


class ScriptTest(menu.ApplianceMenu):
    def start(self, runs):
        script(runs)
        self.start_daemon()
        return self.pane(env={"TERM": "screen"})


class AgentInstallation(ScriptTest):
    def test_a_start_up_run_ending_with_3_opens_the_form_and_y_is_sent_once(self):
        pane = self.start([
            {"stdout": "ZAL_HOST_PORT:mgmt.example:8443\n", "status": 3},
            {"prompt": QUESTION, "answers": {"y": {"status": 0}}, "otherwise": {"status": 1}},
        ])
        screen = pane.shows("Zorv Overseer agent installation")
        self.assertIn("mgmt.example", screen)
        self.assertIn("8443", screen)
        self.assertIn("Administrator", screen)
        # Host, port, user name, password, "Show password", OK.
        pane.keys("Tab", "Tab", "Tab", "web secret", "Tab", "Tab", "Enter")
        screen = pane.shows("Zorv Overseer server certificate")
        self.assertIn("Subject: CN=mgmt.example", screen)
        self.assertIn("Fingerprint: AA:BB:CC", screen)
        pane.keys("Right", "Enter")  # YES
        pane.shows(menu.SUMMARY)
        base.wait_for(lambda: len(records()) >= 2 and "answers" in records()[-1], "the answer")
        run = [r for r in records() if r["tool"] == PYTHON2][-1]
        self.assertEqual(run["answers"], ["y\n"])
        argv = run["argv"]
        for option in ("--force", "--zal-only", "--zal-host=mgmt.example", "--zal-port=8443",
                       "--zal-web-uname=Administrator"):
            self.assertIn(option, argv)
        self.assertFalse(any("web secret" in arg for arg in argv), argv)
        self.assertIn("web secret", run["env"].values())
        self.assertNotIn("Failed to apply VM parameters", pane.screen())

    def test_no_ends_the_run_with_the_single_refusal_line(self):
        pane = self.start([
            {"stdout": "ZAL_HOST_PORT:mgmt.example\n", "status": 3},
            {"prompt": QUESTION, "answers": {"y": {"status": 0}},
             "otherwise": {"status": 1, "stderr": "refused by the administrator\n"}},
        ])
        screen = pane.shows("Zorv Overseer agent installation")
        self.assertIn("2222", screen, "no colon: no host and the port 2222")
        self.assertNotIn("mgmt.example", screen)
        pane.keys("typed.example", "Tab", "Tab", "Tab", "pw", "Tab", "Tab", "Enter")
        pane.shows("Zorv Overseer server certificate")
        pane.keys("Enter")  # NO
        screen = pane.shows("Failed to apply VM parameters")
        self.assertIn("Server certificate was not accepted", screen)
        self.assertNotIn("refused by the administrator", screen)
        run = [r for r in records() if r["tool"] == PYTHON2][-1]
        self.assertEqual(run["answers"], ["n\n"])

    def test_an_empty_host_shows_its_box_and_the_form_returns(self):
        pane = self.start([{"stdout": "", "status": 3}])
        pane.shows("Zorv Overseer agent installation")
        pane.keys("Tab", "Tab", "Tab", "Tab", "Tab", "Enter")
        pane.shows("Please enter a non-empty host name")
        pane.keys("Enter")
        pane.shows("Zorv Overseer agent installation")
        pane.keys("Escape")
        pane.shows(menu.SUMMARY)

    def test_a_run_ending_with_4_asks_without_the_server(self):
        pane = self.start([{"status": 4}, {"status": 0}])
        screen = pane.shows("Zorv Overseer agent installation")
        self.assertNotIn("Connection to the server:", screen)
        pane.keys("Escape")
        pane.shows(menu.SUMMARY)

    def test_a_run_ending_with_2_shows_its_error_lines(self):
        pane = self.start([{"status": 2, "stderr": "first problem\nsecond problem\n"}])
        screen = pane.shows("Failed to apply VM parameters")
        self.assertIn("first problem", screen)
        self.assertIn("second problem", screen)


class AgentReset(ScriptTest):
    def open_reset(self, runs):
        pane = self.start(runs)
        self.open_menu(pane)
        self.go_to(pane, menu.APPLIANCE_ROWS, "Reset ZAL configuration")
        self.pane_of(pane, "Reset Zorv Overseer agent settings to the defaults")
        return pane

    def reread_pane(self, pane):
        pane.keys("Up")
        base.wait_for(lambda: "Reset Zorv" not in menu.status_pane(pane.screen(), 80),
                      "another row's pane")
        pane.keys("Down")

    def test_the_pane_follows_the_status_page(self):
        os.makedirs(os.path.dirname(base.AGENT_PAGE), exist_ok=True)
        if os.path.exists(base.AGENT_PAGE):
            os.unlink(base.AGENT_PAGE)
        pane = self.open_reset([{"status": 0}])
        self.assertNotIn("Current agent status:", menu.status_pane(pane.screen(), 80))
        cases = [
            ([("Last successful replication", ["OK", "today"]),
              ("Last replication", ["yesterday", "the day before"]),
              ("Peer certificate", ["ok"]),
              ("Replication security", ["first item", "second item"])],
             "Current agent status: Last successful replication: Last replication: yesterday "
             "Peer certificate: OK Replication security: first item second item"),
            ([("Last replication", ["OK", "now"])],
             "Current agent status: Last replication: Peer certificate: ERROR"),
        ]
        for rows, expected in cases:
            base.write(base.AGENT_PAGE, base.status_page(rows))
            self.reread_pane(pane)
            shown = self.pane_of(pane, "Current agent status:")
            self.assertEqual(shown.split("parameters ", 1)[1], expected)

    def test_no_runs_nothing(self):
        pane = self.open_reset([{"status": 0}])
        pane.keys("Enter")
        pane.shows(RESET_QUESTION)
        pane.keys("Enter")  # NO
        self.gone(pane, RESET_QUESTION)
        self.never_shows(pane, "Applying Zorv Overseer agent settings")
        self.assertEqual(len(script_runs()), 1, "only the start-up run")

    def test_yes_runs_the_script_forced_agent_only_then_the_form(self):
        pane = self.open_reset([{"status": 0},
                                {"stdout": "ZAL_HOST_PORT:mgmt.example:8443\n", "status": 3},
                                {"status": 0}])
        pane.keys("Enter")
        pane.shows(RESET_QUESTION)
        pane.keys("Right", "Enter")  # YES
        screen = pane.shows("Zorv Overseer agent installation")
        self.assertIn("mgmt.example", screen)
        reset = script_runs()[1]
        self.assertEqual(reset["argv"], [PYTHON2, SCRIPT, "--ce-product=trov_linux", "--force",
                                         "--zal-only"])
        self.assertEqual(reset["uid"], 0)
        pane.keys("Tab", "Tab", "Tab", "web secret", "Tab", "Tab", "Enter")
        base.wait_for(lambda: len(script_runs()) == 3, "the installation run")
        pane.shows(menu.MENU)
        self.never_shows(pane, RESET_FAILED)

    def test_a_failure_shows_the_error_lines_or_unknown_error(self):
        for run, lines in [({"status": 2, "stderr": "first problem\nsecond problem\n"},
                            ["first problem", "second problem"]),
                           ({"status": 2}, ["unknown error."])]:
            with self.subTest(run=run):
                pane = self.open_reset([{"status": 0}, run])
                pane.keys("Enter")
                pane.shows(RESET_QUESTION)
                pane.keys("Right", "Enter")
                pane.shows(RESET_FAILED)
                for line in ["Failed to reset Zorv Overseer agent settings."] + lines:
                    pane.shows(line)
                pane.keys("Enter")
                pane.shows(menu.MENU)
                pane.close()
                self.daemon.stop()
                running_daemon.kill_leftovers()
                base.clear_tool_log()


class VShieldRegistration(ScriptTest):
    """The test-only product row with guest protection."""
    product = "TROVX"

    def setUp(self):
        if not menu.has_test_products():
            self.skipTest("the build has no test-only product rows")
        super().setUp()
        if os.path.exists(VSHIELD_INFO):
            os.unlink(VSHIELD_INFO)
        self.add_eth1()

    def open_vshield(self, runs):
        pane = self.start(runs)
        self.open_menu(pane)
        self.go_to(pane, menu.EVERY_FEATURE_ROWS, "vShield registration")
        return pane

    def fill(self, pane, address, user, password, button):
        """The form's fields (address None: as prefilled), then REGISTER
        (preselected) or UNREGISTER."""
        pane.keys("Enter")
        pane.shows("vShield address:")
        if address is not None:
            pane.keys(*menu_erase(40))
            if address:
                pane.keys(address)
        pane.keys("Tab", *([user] if user else []), "Tab", password, "Tab", "Tab")
        pane.keys(*(["Left"] if button == "UNREGISTER" else []), "Enter")

    def trov_ids(self):
        entry = pwd.getpwnam("trov")
        return entry.pw_uid, entry.pw_gid

    def test_register_then_unregister_as_trov(self):
        pane = self.open_vshield([{"status": 0}])
        self.pane_of(pane, "- not registered to vShield")
        self.fill(pane, "vs.example", "admin", "vs secret", "REGISTER")
        pane.shows("Appliance has been successfully registered to vShield")
        pane.keys("Enter")
        self.pane_of(pane, "- registered to vShield at address vs.example")
        with open(VSHIELD_INFO) as f:
            self.assertEqual(f.read(), "vs.example\n")
        register = script_runs()[-1]
        self.assertEqual(register["argv"], [
            PYTHON2, SCRIPT, "--ce-product=trov_linux", "--register-vm",
            "--vshield-addr=vs.example", "--vshield-uname=admin",
            "--vshield-psw='env:TROV_VSHIELD_PSW'"])
        self.assertEqual(register["env"]["TROV_VSHIELD_PSW"], "vs secret")
        self.assertEqual((register["uid"], register["gid"]), self.trov_ids())
        self.assertEqual(len(script_runs()), 2, "the state check ran no script")

        self.fill(pane, "vs.example", "admin", "vs secret", "UNREGISTER")
        pane.shows("Appliance has been successfully unregistered from vShield")
        pane.keys("Enter")
        self.pane_of(pane, "- not registered to vShield")
        self.assertFalse(os.path.exists(VSHIELD_INFO))
        unregister = script_runs()[-1]
        self.assertIn("--unregister-vm", unregister["argv"])
        self.assertNotIn("--del_auditor", unregister["argv"])
        self.assertEqual((unregister["uid"], unregister["gid"]), self.trov_ids())

    def test_a_stored_auditor_makes_unregister_delete_it(self):
        base.write(VSHIELD_INFO, "vs.example\naud\naud secret\n")
        pane = self.open_vshield([{"status": 0}, {"status": 5}, {"status": 0}])
        self.pane_of(pane, "- registered to vShield at address vs.example")
        check = script_runs()[1]
        self.assertEqual(check["argv"][3:], [
            "--vshield-status", "--vshield-addr=vs.example", "--auditor-uname=aud",
            "--auditor-psw='env:TROV_AUDITOR_PSW'"])
        self.assertEqual(check["env"]["TROV_AUDITOR_PSW"], "aud secret")
        self.assertEqual(check["uid"], 0, "the state check runs as the console")
        self.fill(pane, None, "admin", "vs secret", "UNREGISTER")
        pane.shows("Appliance has been successfully unregistered from vShield")
        pane.keys("Enter")
        self.assertEqual(script_runs()[2]["argv"][3:5], ["--del_auditor", "--unregister-vm"])
        base.wait_for(lambda: not os.path.exists(VSHIELD_INFO), "the record's removal")

    def test_a_state_check_ending_with_7_shows_the_unreachable_address(self):
        pane = self.open_vshield([
            {"stdout": "VSHIELD_ADDR:vs.example\nVSHIELD_AUDITOR_UNAME:aud\n"
                       "VSHIELD_AUDITOR_PSW:aud secret\n", "status": 0},
            {"status": 7}])
        self.pane_of(pane, "- vShield is not reachable at address vs.example")
        self.assertIn("--vshield-status", script_runs()[1]["argv"])

    def test_an_invalid_address_or_an_empty_user_runs_nothing(self):
        pane = self.open_vshield([{"status": 0}])
        for address, user, title, text in [
                ("two words", "admin", "Invalid vShield address", "Invalid address entered"),
                ("bad_host", "admin", "Invalid vShield address", "Invalid address entered"),
                ("", "admin", "Invalid vShield address", "Invalid address entered"),
                ("vs.example", "", "Invalid username", "Please enter non-empty username")]:
            self.fill(pane, address, user, "pw", "REGISTER")
            screen = pane.shows(text)
            self.assertIn(title, screen)
            pane.keys("Enter")
            pane.shows("vShield address:")
            pane.keys("Escape")
            pane.shows(menu.MENU)
        self.assertEqual(len(script_runs()), 1)
        self.assertFalse(os.path.exists(VSHIELD_INFO))

    def test_without_user_trov_nothing_runs_and_the_failure_shows(self):
        subprocess.run(["userdel", "trov"], check=True)
        subprocess.run(["groupdel", "trov"], capture_output=True)
        pane = self.start([{"status": 0}])
        pane.shows("Failed to apply VM parameters")
        pane.keys("Enter")
        self.open_menu(pane)
        self.go_to(pane, menu.EVERY_FEATURE_ROWS, "vShield registration")
        self.fill(pane, "vs.example", "admin", "vs secret", "REGISTER")
        pane.shows("vShield registration failed")
        self.assertEqual(script_runs(), [])
        self.assertFalse(os.path.exists(VSHIELD_INFO))


def menu_erase(count):
    return ["BSpace"] * count


def set_build_dir(path):
    base.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=base.TOOLS)
