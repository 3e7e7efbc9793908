#!/usr/bin/env python3
"""Fails when a program reads a settings member that has no bounds.

Usage: settings_bounds_check.py SOURCE_ROOT [--list]

A settings path is read where a program's source (outside the configuration
engine, the tests and the tools) names it: a path literal such as
"plugins.scache.port", or a subtree it reads whole ("daemon.settings.general"),
and the run-time flags it reads below "runtime.settings". Every member
below a path read counts as read; the members are those of the settings
types that describe the subtree (schema/defs, the typed roots of the
settings check) and those of the defaults document.

Each member read must have a row in the bounds table
(schema/settings_bounds.cpp) or a line on the reviewed list
(tools/settings_bounds_reviewed.txt) of members any value of their type
suits; booleans need neither. Every row and every line must name a member
that is read. --list prints each member read with what covers it.
"""
import glob
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REVIEWED = os.path.join(HERE, "settings_bounds_reviewed.txt")
ROOTS = ("runtime", "daemon", "scan", "plugins")
LITERAL = re.compile(r"\"((?:%s)(?:\.[A-Za-z0-9_]+)+)\"" % "|".join(ROOTS))
# Readers that take a path relative to a settings subtree: (call, prefix).
RELATIVE_READERS = (("runtime_settings_get_bool", "runtime.settings."),)
ROW = re.compile(r'^\s*\{"([^"]+)", K::k(\w+),')
TYPED_ROOT = re.compile(r'\{"([a-z.]+)", &schema_type_(\w+)\}')
SKIPPED_DIRS = ("modules/confeng/", "tests/", "tools/", "schema/tests/", "build")
SKIPPED_SUFFIXES = ("_test.cpp", "_roottest.cpp", "_bench.cpp", "_fuzz.cpp", "_testing.h",
                    "_testing.cpp")


def source_files(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard"],
                            capture_output=True, text=True, check=True)
    for rel in listed.stdout.split():
        if not rel.endswith((".h", ".cpp")) or rel.startswith(SKIPPED_DIRS):
            continue
        if rel.endswith(SKIPPED_SUFFIXES) or "/testing/" in rel or "/test_" in rel:
            continue
        yield rel


def without_comments(text):
    """text with comments blanked, string literals and line numbers kept."""
    out = []
    i = 0
    while i < len(text):
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i)
            end = len(text) if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif text[i] == '"' or (text[i] == "'" and i + 2 < len(text)):
            quote = text[i]
            j = i + 1
            while j < len(text) and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith('R"(', i):
            end = text.find(')"', i)
            end = len(text) if end < 0 else end + 2
            out.append(text[i:end])
            i = end
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def reads(root):
    """{path: first place it is read}."""
    found = {}
    for rel in source_files(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = without_comments(f.read())
        for number, line in enumerate(text.split("\n"), 1):
            places = [m.group(1) for m in LITERAL.finditer(line)]
            for call, prefix in RELATIVE_READERS:
                places += [prefix + m.group(1)
                           for m in re.finditer(call + r'\("([A-Za-z0-9_.]+)"', line)]
            for path in places:
                found.setdefault(path, f"{rel}:{number}")
    return found


def defaults_document(root):
    with open(os.path.join(root, "modules/confeng/settings_defaults.cpp"), encoding="utf-8") as f:
        text = f.read()
    return json.loads(re.search(r'R"\((.*?)\)"', text, re.S).group(1))


def schema_types(root):
    sys.path.insert(0, os.path.join(root, "schema/gen"))
    import sgparse  # noqa: E402
    errors = []
    decls = {}
    for path in sorted(glob.glob(os.path.join(root, "schema/defs/*.def"))):
        for decl in sgparse.parse_file(path, errors):
            decls[decl.name] = decl
    if errors:
        raise SystemExit("\n".join(str(e) for e in errors))
    return decls


def typed_roots(root):
    with open(os.path.join(root, "modules/confeng/settings_check.cpp"), encoding="utf-8") as f:
        return dict(TYPED_ROOT.findall(f.read()))


class Model:
    """The settings members: {member: kind}, kind one of "bool", "integer",
    "text", "array", "object" (an object without members)."""

    def __init__(self, decls, defaults, roots):
        self.decls = decls
        self.members = {}
        self.walk("", defaults, None, roots)

    def resolved(self, name):
        decl = self.decls.get(name)
        while decl is not None and decl.keyword == "typedef" and decl.cap is None:
            decl = self.decls.get(decl.target)
        return decl

    def walk(self, path, default, type_name, roots):
        decl = self.resolved(type_name) if type_name else None
        if decl is None and path in roots:
            decl = self.resolved(roots[path])
        if decl is not None and decl.keyword == "record":
            keys = {m.key: m.type for m in decl.members}
            extra = default if isinstance(default, dict) else {}
            for key in list(keys) + [k for k in extra if k not in keys]:
                self.walk(f"{path}.{key}" if path else key,
                          extra.get(key), keys.get(key), roots)
            return
        if decl is not None:
            self.members[path] = self.typed_kind(decl, path, roots)
            return
        if isinstance(default, dict):
            if not default and path:
                self.members[path] = "object"
            for key, value in default.items():
                self.walk(f"{path}.{key}" if path else key, value, None, roots)
            return
        self.members[path] = {bool: "bool", int: "integer", str: "text",
                              list: "array"}.get(type(default), "object")

    def typed_kind(self, decl, path, roots):
        if decl.keyword in ("array", "fixed"):
            element = self.resolved(decl.target)
            if element is not None and element.keyword == "record":
                self.walk(path + "[]", None, decl.target, roots)
            return "array"
        if decl.keyword == "scalar":
            return "bool" if decl.rep == "bool" else "integer"
        return "text"


def bounds_rows(root):
    rows = {}
    with open(os.path.join(root, "schema/settings_bounds.cpp"), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = ROW.match(line)
            if m:
                rows[m.group(1)] = (m.group(2), f"schema/settings_bounds.cpp:{number}")
    return rows


def reviewed_lines():
    lines = {}
    with open(REVIEWED, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            member, _, why = text.partition(" ")
            if not why.strip():
                raise SystemExit(f"{REVIEWED}:{number}: a line names a member and says why "
                                 "any value of its type suits")
            lines[member] = f"tools/settings_bounds_reviewed.txt:{number}"
    return lines


def below(member, path):
    return member == path or member.startswith(path + ".") or member.startswith(path + "[")


def covered_by(member, kind, rows, reviewed):
    if member in rows:
        return rows[member][1]
    for line, place in reviewed.items():
        if line == member or (line.endswith(".*") and below(member, line[:-2])):
            return place
    return "a boolean" if kind == "bool" else None


def suggestion(member, kind):
    if kind == "integer":
        return f'{{"{member}", K::kRange, LOW, HIGH}},'
    if kind == "text":
        return f'{{"{member}", K::kText, MIN_BYTES, MAX_BYTES}},'
    return f'{{"{member}", K::k<Kind>, 0, 0}},'


def main():
    root = sys.argv[1]
    listing = "--list" in sys.argv[2:]
    model = Model(schema_types(root), defaults_document(root), typed_roots(root))
    rows = bounds_rows(root)
    reviewed = reviewed_lines()
    read = reads(root)
    problems = []
    used = set()
    for path, place in sorted(read.items()):
        members = {m: k for m, k in model.members.items() if below(m, path)}
        if not members:
            # A path no type or default describes: its rows are below it.
            members = {path: "unknown"}
            named = [r for r in list(rows) + list(reviewed) if below(r.rstrip(".*"), path)]
            if named:
                used.update(named)
                continue
        for member, kind in sorted(members.items()):
            by = covered_by(member, kind, rows, reviewed)
            if listing:
                print(f"{member} ({kind}): {by or 'NONE'}")
            if by is None:
                problems.append(
                    f"{place}: reads {path}, and {member} ({kind}) has no bounds.\n"
                    f"  Add its row to kSettingsBounds in schema/settings_bounds.cpp:\n"
                    f"    {suggestion(member, kind)}\n"
                    f"  or, when any value of its type suits every reader, a line to "
                    f"tools/settings_bounds_reviewed.txt:\n    {member} <why>")
            elif member in rows:
                used.add(member)
            else:
                used.update(r for r in reviewed if by == reviewed[r])
    for member, (_, place) in rows.items():
        if member not in used and not any(below(member, p) for p in read):
            problems.append(f"{place}: the row of {member} names no member a program reads")
    for line, place in reviewed.items():
        if line not in used:
            problems.append(f"{place}: {line} names no member a program reads without a row")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
