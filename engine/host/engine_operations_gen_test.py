#!/usr/bin/env python3
"""The operations generator refuses a data file it would turn into wrong calls."""
import os
import subprocess
import sys
import tempfile
import unittest

GEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "engine_operations_gen.py")


def run(data):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "ops.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(data)
        result = subprocess.run([sys.executable, "-B", GEN, "--out", os.path.join(tmp, "out"), path],
                                capture_output=True, text=True)
        header = os.path.join(tmp, "out", "engine_operations.h")
        text = open(header, encoding="utf-8").read() if os.path.exists(header) else None
        return result.returncode, result.stderr, text


class GeneratorTest(unittest.TestCase):
    def test_bad_lines_are_refused_with_their_place(self):
        cases = {
            "repeated code": "3018 32\n3018 64\n",
            "unknown width": "3018 32 48\n",
            "ten arguments": "4083 " + " ".join(["64"] * 10) + "\n",
            "no list": "3018\n",
            "code not a number": "x3018 64\n",
            "code too large": "4294967296 64\n",
        }
        for name, data in cases.items():
            with self.subTest(name):
                code, err, text = run(data)
                self.assertNotEqual(code, 0)
                self.assertIn("ops.txt:", err)
                self.assertIsNone(text)

    def test_widths_become_parameter_types_in_order(self):
        code, err, text = run("# comment\n11002 8 64 32 # trailing\n4100 -\n4109 64i\n18000 16\n")
        self.assertEqual(code, 0, err)
        self.assertIn("u32 engine_op_11002(EngineContext *context, u8 arg1, void *arg2, u32 arg3);", text)
        self.assertIn("u32 engine_op_4100(EngineContext *context);", text)
        self.assertIn("u32 engine_op_4109(EngineContext *context, u64 arg1);", text)
        self.assertIn("u32 engine_op_18000(EngineContext *context, u16 arg1);", text)


if __name__ == "__main__":
    unittest.main()
