"""The tool recorder inside the sandbox: what it logs, what it prints, its
exit status, and its pass-through forms. Run by ctest as

  run-in-sandbox.sh --tool /usr/bin/sudo --tool /usr/bin/basename
                    --tool /opt/zorv/trov/sbin/trov_tool python3 THIS_FILE
"""
import json
import os
import subprocess
import unittest

ROOT = os.environ.get("TROV_SANDBOX_TOOLS", "")
SUDO = "/usr/bin/sudo"
BASENAME = "/usr/bin/basename"
ABSENT = "/opt/zorv/trov/sbin/trov_tool"


def control(tool, name, data):
    with open(ROOT + tool + "/" + name, "wb") as f:
        f.write(data)


def runs():
    with open(ROOT + "/log", "rb") as f:
        return [json.loads(line) for line in f]


def latin1(data):
    return data.decode("latin-1")


@unittest.skipUnless(ROOT, "runs inside run-in-sandbox.sh with --tool")
class ToolRecorder(unittest.TestCase):
    def setUp(self):
        open(ROOT + "/log", "wb").close()
        for tool in (SUDO, BASENAME, ABSENT):
            for name in ("mode", "stdout", "status", "input"):
                try:
                    os.unlink(ROOT + tool + "/" + name)
                except FileNotFoundError:
                    pass

    def test_records_and_answers_as_told(self):
        odd = b"\x01\xff\n\"\\"
        # (controls, argv, input, expected output, expected status, input logged)
        cases = [
            ({}, [ABSENT], None, b"", 0, ""),
            ({"stdout": b"*nat\nCOMMIT\n", "status": b"3\n"}, [ABSENT, "-t", "nat"], b"",
             b"*nat\nCOMMIT\n", 3, ""),
            ({}, [ABSENT, odd.decode("latin-1")], odd, b"", 0, latin1(odd)),
            ({"input": b"ignore"}, [ABSENT], b"unread", b"", 0, None),
            ({"mode": b"pass"}, [BASENAME, "/a/b/c"], None, b"c\n", 0, ""),
            ({"mode": b"pass"}, [BASENAME], None, b"", 1, ""),
        ]
        for controls, argv, data, output, status, logged in cases:
            with self.subTest(argv=argv, controls=controls):
                self.setUp()
                for name, value in controls.items():
                    control(argv[0], name, value)
                args = [os.fsencode(a) if a != odd.decode("latin-1") else odd for a in argv]
                done = subprocess.run(args, input=data, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL,
                                      env={"PATH": "/usr/bin:/bin", "PROBE": "v\x7f"})
                self.assertEqual(done.stdout, output)
                self.assertEqual(done.returncode, status)
                [run] = runs()
                self.assertEqual(run["tool"], argv[0])
                self.assertEqual(run["argv"], [latin1(a) for a in args])
                self.assertEqual(run["env"]["PROBE"], "v\x7f")
                self.assertEqual(run["stdin"], logged)

    def test_sudo_form_runs_its_command_which_gets_the_input(self):
        control(SUDO, "mode", b"run-args")
        control(ABSENT, "stdout", b"listed\n")
        control(ABSENT, "status", b"4")
        done = subprocess.run([SUDO, ABSENT, "--table", "nat"], input=b"batch\n",
                              stdout=subprocess.PIPE)
        self.assertEqual((done.stdout, done.returncode), (b"listed\n", 4))
        # sudo's own options come before the command; "--" ends them.
        for options in (["-n"], ["-n", "--"], ["--"]):
            subprocess.run([SUDO] + options + [ABSENT, "-n"], input=b"", check=False)
        self.assertEqual([(r["tool"], r["argv"], r["stdin"]) for r in runs()],
                         [(SUDO, [SUDO, ABSENT, "--table", "nat"], "batch\n"),
                          (ABSENT, [ABSENT, "--table", "nat"], "batch\n"),
                          (SUDO, [SUDO, "-n", ABSENT, "-n"], ""), (ABSENT, [ABSENT, "-n"], ""),
                          (SUDO, [SUDO, "-n", "--", ABSENT, "-n"], ""),
                          (ABSENT, [ABSENT, "-n"], ""),
                          (SUDO, [SUDO, "--", ABSENT, "-n"], ""), (ABSENT, [ABSENT, "-n"], "")])

    def test_a_conversation_records_the_end_of_its_input(self):
        script = [{"prompt": "Password: ", "answers": {"y": {"status": 0}},
                   "otherwise": {"stdout": "refused\n", "status": 1}}]
        control(ABSENT, "runs", json.dumps(script).encode())
        self.addCleanup(lambda: [os.unlink(ROOT + ABSENT + "/" + name)
                                 for name in ("runs", "runs.count")])
        for data, output, status in ((b"", b"Password: refused\n", 1),
                                     (b"y\n", b"Password: ", 0)):
            done = subprocess.run([ABSENT], input=data, stdout=subprocess.PIPE)
            self.assertEqual((done.stdout, done.returncode), (output, status))
        self.assertEqual([(r["answers"], r["input_ended"]) for r in runs()],
                         [([], True), (["y\n"], True)])

    def test_passing_through_where_no_program_stood_fails(self):
        control(ABSENT, "mode", b"pass")
        done = subprocess.run([ABSENT], stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 127)
        self.assertIn(b"tool_recorder", done.stderr)

    def test_placed_only_inside(self):
        with open(SUDO, "rb") as f:
            self.assertIn(b"Sandbox tool recorder", f.read())
        self.assertTrue(os.path.exists(ROOT + BASENAME + "/real"))
        self.assertFalse(os.path.exists(ROOT + ABSENT + "/real"))


if __name__ == "__main__":
    unittest.main()
