#!/usr/bin/python3
"""Generates the settings marshalling code from the descriptor files.

Usage: schemagen.py --out DIR [--ids LIST [--complete]]
                    [--prefix INCLUDE_DIR --emit FILE.def...] FILE.def...

With --emit, code is written for the named files only (all files are read,
since their types may be referred to) and no registry: this is how test-only
descriptors are built beside the main ones. Faults in the input are printed
as 'path:line: error: message' and end the run with status 1 before
anything is written.
"""

import argparse
import sys

from sgcheck import check_id_list, check_references, check_unique, compute_layout
from sgemit import BASE_PREFIX, emit_all, unit_name
from sgparse import DefError, parse_file


def main(argv=None):
    ap = argparse.ArgumentParser(description="Generates the settings marshalling code from descriptor files.")
    ap.add_argument("--out", required=True, help="directory that receives the generated files")
    ap.add_argument("--ids", help="reviewed list of registered type ids that the registry must agree with")
    ap.add_argument("--complete", action="store_true", help="require every listed id to be described")
    ap.add_argument("--prefix", default=BASE_PREFIX, help="include path of the output directory")
    ap.add_argument("--emit", action="append", help="write code for this descriptor file only (repeatable)")
    ap.add_argument("defs", nargs="+", help="descriptor files")
    args = ap.parse_args(argv)
    if args.complete and not args.ids:
        ap.error("--complete needs --ids")
    if args.emit and (args.prefix == BASE_PREFIX or not set(args.emit) <= set(args.defs)):
        ap.error("--emit needs a --prefix of its own and files that are among the descriptor files")

    errors = []
    decls = []
    units = {}
    for path in args.defs:
        first = units.setdefault(unit_name(path), path)
        if first != path:
            errors.append(DefError(path, 0, f"same base name as {first}"))
        decls += parse_file(path, errors)
    check_unique(decls, errors)
    check_references(decls, errors)
    if not errors:
        compute_layout(decls, errors)
    if args.ids:
        check_id_list(decls, args.ids, args.complete, errors)
    if errors:
        for e in errors:
            print(e, file=sys.stderr)
        return 1
    emit_all(decls, args.defs, args.out, args.prefix, args.emit)
    return 0


if __name__ == "__main__":
    sys.exit(main())
