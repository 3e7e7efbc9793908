#!/usr/bin/python3
"""Runs the real trov_scache inside the root sandbox over an installation
with no daemon running: it ends with events on standard error. With the
product's modules in its module directory their text is the rows the
translation module rendered; with an empty module directory the event log
has no text for them, only the translator's "Cannot localize text" lines.
Usage: translator_scache_roottest.py BUILD_DIR"""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "daemon"))
import install_tree  # noqa: E402
import sandboxed  # noqa: E402

BUILD_DIR = None
WAIT = 60  # a safety net against a hung program, never a measurement
NO_SETTINGS_EVENT = "0x15100031"


def run_scache(modules):
    install_tree.clear()
    tree = install_tree.build_tree(BUILD_DIR, modules=modules)
    run = subprocess.run([tree.scache], capture_output=True, timeout=WAIT)
    return run.returncode, run.stderr.decode("utf-8", "replace")


class ScacheEventText(unittest.TestCase):
    def setUp(self):
        if not install_tree.module_files(BUILD_DIR):
            self.skipTest("the build made no signed module directory")
        if not install_tree.find_program(BUILD_DIR, "trov_scache"):
            self.skipTest("trov_scache is not built")

    def tearDown(self):
        install_tree.clear()

    def test_event_text_comes_from_the_translation_module(self):
        code, err = run_scache(modules=True)
        self.assertEqual(code, 69, err)
        self.assertIn("]: %s\n" % NO_SETTINGS_EVENT, err)
        self.assertNotIn("Cannot localize text", err)

        code, err = run_scache(modules=False)
        self.assertEqual(code, 69, err)
        self.assertIn("Cannot localize text (%s): Cannot load module Translator" % NO_SETTINGS_EVENT,
                      err)
        self.assertNotIn("]: %s\n" % NO_SETTINGS_EVENT, err)


if __name__ == "__main__":
    BUILD_DIR = sys.argv.pop(1)
    sys.exit(sandboxed.run_tests(__file__, sys.argv[1:]))
