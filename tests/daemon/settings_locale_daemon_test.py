#!/usr/bin/python3
"""A settings export reads back whatever the daemon's language, against the
real daemon of the test product in the root sandbox's daemon mode: a real
exported with no language set imports once the language is one whose
decimal point is a comma (de_DE.UTF-8, made for the sandbox's own mount of
the system's locale folder when the machine has none), and the export there
writes it with a point.

Usage: settings_locale_daemon_test.py --build-dir DIR [TEST...]"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
from settings_archive_daemon_test import daemon_command, members, tar_gz  # noqa: E402
from settings_routes_daemon_test import at, stored_tree  # noqa: E402

BUILD_DIR = None
LOCALES = "/usr/lib/locale"
COMMA_LOCALE = "de_DE.UTF-8"
LANG = "daemon.settings.general.lang"
REAL = "plugins.sva.ratio"


def decimal_point(name):
    """The decimal point a program started with LC_ALL=name writes."""
    done = subprocess.run(["printf", "%.1f", "1.5"], capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL=name))
    return done.stdout[1:2]


def provide_comma_locale(work):
    """COMMA_LOCALE usable by every process of the sandbox: when the machine
    has none, the system's locale folder is copied, the locale made in the
    copy, and the copy mounted over the folder (in the sandbox's own mount
    namespace, so the machine stays as it is)."""
    if decimal_point(COMMA_LOCALE) == ",":
        return
    folder = os.path.join(work, "locale")
    shutil.copytree(LOCALES, folder, symlinks=True)
    subprocess.run(["localedef", "--no-archive", "-i", "de_DE", "-f", "UTF-8",
                    os.path.join(folder, "de_DE.utf8")], check=False, capture_output=True)
    subprocess.run(["mount", "--bind", folder, LOCALES], check=True)


class SettingsLocale(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work, True)
        provide_comma_locale(self.work)
        if decimal_point(COMMA_LOCALE) != ",":
            self.skipTest("no locale with a decimal comma could be made")
        self.addCleanup(running_daemon.kill_leftovers)
        self.daemon = running_daemon.RunningDaemon(BUILD_DIR, product="TROVT")
        self.daemon.start()
        self.daemon.wait_started()

    def command(self, *args):
        status, out, logged = daemon_command(self.daemon, *args)
        self.assertEqual(status, 0, logged[-2000:])
        return out

    def dump(self, values):
        path = os.path.join(self.work, "dump.json")
        with open(path, "w") as f:
            json.dump(values, f)
        self.command("--import-dumpcfg", path)

    def export(self):
        archive = os.path.join(self.work, "export.tgz")
        if os.path.exists(archive):
            os.unlink(archive)
        self.command("--export-settings", archive)
        return members(archive)["trov.xml"]

    def scanner_locale_files(self):
        with open("/proc/%d/maps" % self.daemon.scanner_pid()) as f:
            return [line for line in f if "/de_DE.utf8/" in line or "locale-archive" in line]

    def test_an_export_without_a_language_imports_in_one_of_a_decimal_comma(self):
        self.dump({REAL: 1.5})
        plain = self.export()
        self.assertIn(b">1.5</real>", plain)

        self.dump({LANG: COMMA_LOCALE, REAL: 2.25})
        self.daemon.stop()
        self.daemon.start()
        self.daemon.wait_started()
        # The scanner, which writes and reads the settings document, runs in
        # that language.
        self.assertTrue(self.scanner_locale_files(), "the scanner has not taken the language")

        archive = os.path.join(self.work, "plain.tgz")
        with open(archive, "wb") as f:
            f.write(tar_gz([({"name": "trov.xml"}, plain)]))
        self.command("--import-settings", archive)
        self.assertEqual(at(stored_tree(), REAL), 1.5)
        self.dump({LANG: COMMA_LOCALE})
        exported = self.export()
        self.assertIn(b">1.5</real>", exported)
        self.assertNotIn(b"1,5", exported)
        self.daemon.stop()


def set_build_dir(path):
    global BUILD_DIR
    BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir)
