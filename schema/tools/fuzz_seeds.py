#!/usr/bin/python3
"""Writes the seed corpus of schema_fuzz: every fixture that cases.txt lists
as readable becomes one input for its type, prefixed with the two bytes by
which the fuzz target chooses the type (its registry row, little-endian).

Usage: fuzz_seeds.py ID_LIST CASES OUT_DIR
"""

import os
import sys


def registry_rows(id_list):
    ids = []
    with open(id_list, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                ids.append(int(fields[0]))
    # Row 0 is the unknown type; the others ascend by unsigned id.
    return {type_id: row for row, type_id in enumerate(sorted(ids), 1)}


def main(id_list, cases, out_dir):
    rows = registry_rows(id_list)
    fixtures = os.path.dirname(os.path.abspath(cases))
    os.makedirs(out_dir, exist_ok=True)
    written = 0
    with open(cases, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) != 4 or fields[0].startswith("#") or fields[3] == "refused":
                continue
            row = rows[int(fields[0])]
            with open(os.path.join(fixtures, fields[2]), "rb") as source:
                body = source.read()
            with open(os.path.join(out_dir, f"{fields[0]}_{fields[2]}"), "wb") as seed:
                seed.write(row.to_bytes(2, "little") + body)
            written += 1
    return 0 if written else 1


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
