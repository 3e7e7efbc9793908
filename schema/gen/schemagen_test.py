#!/usr/bin/python3
"""Tests of the schema generator: faults in descriptors stop it with the
file and line, good input yields a registry sorted by unsigned id, and the
reviewed list of registered ids is whole."""

import collections
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "schemagen.py")
ID_LIST = os.path.join(HERE, "..", "defs", "registered_ids.txt")

LIST = """# test list
247377489 Int32 scalar A
3871184429 Int32Alt scalar A
4293524090 UInt16 scalar A
545562778 FacSettingsRec record B1
"""


class Generator(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.out = os.path.join(self.dir, "out")
        self.kinds = self.file("kinds.def", "scalar Int8 int8\ntext String\n")

    def tearDown(self):
        self.tmp.cleanup()

    def file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_gen(self, *args):
        cmd = [sys.executable, "-B", GENERATOR, "--out", self.out, *args]
        return subprocess.run(cmd, capture_output=True, text=True)

    def assert_fails(self, result, *messages):
        self.assertEqual(result.returncode, 1, result.stderr)
        for message in messages:
            self.assertIn(message, result.stderr)
        self.assertFalse(os.path.exists(self.out), "nothing is written on error")

    def test_faults_name_file_and_line(self):
        cases = [
            ("struct Foo\n", "2: error: unknown declaration 'struct'"),
            ("scalar Foo int24\n", "2: error: unknown scalar kind 'int24'"),
            ("scalar Foo int32 id=12x\n", "2: error: bad type id '12x'"),
            ("scalar Foo int32 id=4294967296\n", "2: error: bad type id '4294967296'"),
            ("scalar Foo int32 id=0\n", "2: error: type id 0 is reserved"),
            ("scalar Foo int32 cap=3\n", "2: error: unknown attribute 'cap'"),
            ("scalar Foo int32 id=1 id=2\n", "2: error: attribute 'id' given twice"),
            ("scalar 9Foo int32\n", "2: error: bad type name '9Foo'"),
            ("scalar Foo\n", "2: error: expected: scalar NAME KIND"),
            ("  scalar Foo int32\n", "2: error: indented line outside a declaration"),
            ("text Foo id=3\n", "2: error: unknown attribute 'id'"),
            ("array A\n", "2: error: expected: array NAME ELEMENT"),
            ("array A Int8 max=0\n", "2: error: bad max '0'"),
            ("array A Int8 max=x\n", "2: error: bad max 'x'"),
            ("array A Int8 min=2 max=1\n", "2: error: max=1 is below min=2"),
            ("array A Int8 secret secret\n", "2: error: flag 'secret' given twice"),
            ("fixed F Int8 0\n", "2: error: bad element count '0'"),
            ("typedef T String buffer\n", "2: error: a buffer typedef needs cap=N"),
            ("typedef T String cap=0\n", "2: error: bad cap '0'"),
            ("typedef T Int8 cap=4\n", "2: error: cap= needs a text kind, not 'Int8'"),
            ("array A Nope\n", "2: error: unknown type 'Nope'"),
            ("scalar S int8\n    a Int8\n", "3: error: members belong to a record, not to scalar 'S'"),
            ("record R\n    a\n", "3: error: expected: KEY TYPE"),
            ('record R\n    a"b Int8\n', "3: error: bad JSON key 'a\"b'"),
            ("record R\n    a Int8 cap=4\n", "3: error: cap= needs a text kind, not 'Int8'"),
            ("record R\n    a Nope\n", "3: error: unknown type 'Nope'"),
            ("record R\n    a Int8\n    b String\n    a String\n", "5: error: duplicate JSON key 'a' in 'R' (first at line 3)"),
            ("record R\n    r R\n", "2: error: 'R' holds itself inline"),
            ("record R\n    x T\ntypedef T F\nfixed F R 2\n", "2: error: 'R' holds itself inline"),
        ]
        for n, (text, message) in enumerate(cases):
            with self.subTest(text=text):
                path = self.file("bad.def", "# first line\n" + text)
                self.out = os.path.join(self.dir, f"out{n}")
                self.assert_fails(self.run_gen(self.kinds, path), f"{path}:{message}")

    def test_a_loop_is_reported_once(self):
        path = self.file("loop.def", "record R\n    x T\ntypedef T F\nfixed F R 2\n")
        result = self.run_gen(self.kinds, path)
        self.assert_fails(result, f"{path}:1: error: 'R' holds itself inline")
        self.assertEqual(result.stderr.count("error:"), 1, result.stderr)

    def test_faulty_declaration_reports_once(self):
        path = self.file("bad.def", "record 9R\n    a Int8\n    b Int8\n")
        result = self.run_gen(self.kinds, path)
        self.assert_fails(result, f"{path}:1: error: bad type name '9R'")
        self.assertEqual(result.stderr.count("error:"), 1, result.stderr)

    def test_records_may_hold_arrays_of_themselves(self):
        path = self.file("tree.def", "record Node\n    name String\n    children NodeArray\narray NodeArray Node\n")
        result = self.run_gen(self.kinds, path)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.out, "structs.h"), encoding="utf-8") as f:
            structs = f.read()
        self.assertIn("struct Node {\n  char *name;\n  ::NodeArray children;\n};", structs)
        self.assertIn('static_assert(sizeof(::Node) == 20, "layout of Node");', structs)

    def test_registry_rows_by_form(self):
        path = self.file("forms.def", "typedef Direct String id=7\ntypedef Guarded Rec id=8\n"
                         "typedef Buffer String cap=4 buffer id=9\nrecord Rec id=10\n    key String cap=4\n")
        result = self.run_gen(self.kinds, path)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.out, "registry.cpp"), encoding="utf-8") as f:
            registry = f.read()
        for row in ["{7u, DirectFromJson, DirectToJson, JsonReleaseString}",
                    "{8u, GuardedGetEntry, GuardedSetEntry, GuardedFreeEntry}",
                    "{9u, BufferGetEntry, BufferSetEntry, BufferFreeEntry}",
                    "{10u, RecGetEntry, RecSetEntry, RecFreeEntry}"]:
            self.assertIn(row, registry)

    def test_partial_output_builds_on_the_main_one(self):
        extra = self.file("extra.def", "record Extra\n    key String\n")
        result = self.run_gen("--prefix", "x/test", "--emit", extra, self.kinds, extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.out)), ["defs_extra.cpp", "descs.h", "structs.h", "types.h"])
        with open(os.path.join(self.out, "descs.h"), encoding="utf-8") as f:
            self.assertIn('#include "schema/generated/descs.h"', f.read())
        self.assertNotEqual(self.run_gen("--emit", extra, self.kinds, extra).returncode, 0)

    def test_duplicates_across_files(self):
        a = self.file("a.def", "scalar Int32 int32 id=247377489\n")
        b = self.file("b.def", "\nscalar Int32 int32 id=1\nscalar Other int8 id=247377489\n")
        self.assert_fails(
            self.run_gen(a, b),
            f"{b}:2: error: duplicate type name 'Int32' (first declared at {a}:1)",
            f"{b}:3: error: duplicate type id 247377489 of 'Other' (already 'Int32' at {a}:1)",
        )

    def test_registry_agrees_with_the_list(self):
        ids = self.file("ids.txt", LIST)
        cases = [
            ("scalar Int32 int32 id=1\n", "1: error: type id 1 of 'Int32' is not in the list"),
            ("scalar Int33 int32 id=247377489\n", "1: error: type id 247377489 is listed as 'Int32', not 'Int33'"),
            ("scalar FacSettingsRec bool id=545562778\n", "1: error: type id 545562778 is listed as a record, not a scalar"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                path = self.file("x.def", text)
                self.assert_fails(self.run_gen("--ids", ids, path), f"{path}:{message}")

    def test_complete_list_needs_every_id(self):
        ids = self.file("ids.txt", LIST)
        path = self.file("x.def", "scalar Int32 int32 id=247377489\nscalar UInt16 uint16 id=4293524090\n")
        self.assertEqual(self.run_gen("--ids", ids, path).returncode, 0)
        self.out = os.path.join(self.dir, "out2")
        self.assert_fails(
            self.run_gen("--ids", ids, "--complete", path),
            f"{ids}:3: error: registered type id 3871184429 'Int32Alt' has no descriptor",
            f"{ids}:5: error: registered type id 545562778 'FacSettingsRec' has no descriptor",
        )

    def test_malformed_list(self):
        ids = self.file("ids.txt", "1 A scalar A\n2 B thing A\n1 C scalar B2\n3 D scalar\n4 E scalar C\n")
        path = self.file("x.def", "scalar A int8 id=1\n")
        self.assert_fails(
            self.run_gen("--ids", ids, path),
            f"{ids}:2: error: expected: TYPE_ID NAME KIND GROUP",
            f"{ids}:3: error: type id 1 listed twice (first at line 1)",
            f"{ids}:4: error: expected: TYPE_ID NAME KIND GROUP",
            f"{ids}:5: error: expected: TYPE_ID NAME KIND GROUP",
        )

    def test_registry_sorted_by_unsigned_id(self):
        path = self.file("k.def", "scalar High uint16 id=4293524090\nscalar Low int32 id=7\nscalar Mid bool id=2147483648\nscalar Member int8\n")
        result = self.run_gen(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.out, "registry.cpp"), encoding="utf-8") as f:
            rows = [line.split(",")[0].strip(" {") for line in f if line.startswith("    {")]
        self.assertEqual(rows, ["0u", "7u", "2147483648u", "4293524090u"])
        # A second run with the same input leaves the files alone.
        stamp = os.stat(os.path.join(self.out, "defs_k.cpp")).st_mtime_ns
        self.assertEqual(self.run_gen(path).returncode, 0)
        self.assertEqual(os.stat(os.path.join(self.out, "defs_k.cpp")).st_mtime_ns, stamp)

    def test_registered_id_list_is_whole(self):
        errors = []
        sys.path.insert(0, HERE)
        from sgcheck import load_id_list
        rows = load_id_list(ID_LIST, errors)
        self.assertEqual(errors, [])
        self.assertEqual(len(rows), 888)
        kinds = collections.Counter(kind for _, kind, _, _ in rows.values())
        self.assertEqual(kinds, {"scalar": 11, "record": 533, "array": 208, "typedef": 136})
        self.assertEqual(min(rows), 1815748)
        self.assertEqual(rows[min(rows)][0], "ProfileItemSettingsRec")
        self.assertEqual(rows[max(rows)], ("UInt16", "scalar", rows[max(rows)][2], "A"))
        self.assertEqual(max(rows), 4293524090)
        self.assertEqual(len({name for name, _, _, _ in rows.values()}), 888)
        lines = [line for _, (_, _, line, _) in sorted(rows.items())]
        self.assertEqual(lines, sorted(lines), "the list ascends by unsigned id")


if __name__ == "__main__":
    unittest.main()
