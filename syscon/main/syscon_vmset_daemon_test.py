#!/usr/bin/python3
"""trov_syscon runs the VM settings script against the real daemon in the
root sandbox: after a start-up run that asks for the management agent, the
installation form, its run and the answer to the certificate question; the
passwords reach the script only through its environment.

Usage: syscon_vmset_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import syscon_menu_daemon_test as menu  # noqa: E402
import syscon_summary_daemon_test as base  # noqa: E402
import sandboxed  # noqa: E402

PYTHON2 = base.PYTHON2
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


class AgentInstallation(menu.ApplianceMenu):
    def start(self, runs):
        script(runs)
        self.start_daemon()
        return self.pane(env={"TERM": "screen"})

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


def set_build_dir(path):
    base.set_build_dir(path)


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=base.TOOLS)
