#!/usr/bin/env python3
"""Fails when a library includes a header of a layer above it.

Usage: layering_check.py SOURCE_ROOT

Each row of RULES names a folder and the folders its files may not include
from. Only quoted includes whose first component is a folder of the tree
count; generated headers and system headers are not checked.
"""
import os
import re
import subprocess
import sys

TOP_FOLDERS = ("platform", "ipc", "schema", "scache", "transport", "engine", "daemon",
               "update", "syscon", "modules", "tools", "tests")

# The daemon's folders that sit above its system services.
ABOVE_SERVICES = tuple(
    f"daemon/{name}/" for name in (
        "core", "dispatch", "scan", "observers", "main", "manager", "cmdline", "rpc", "events",
        "logs", "stats", "tasks", "mgmt", "guests", "quarantine", "onaccess", "protect", "cloud",
        "remote", "auth", "update"))

# (folder, prefixes its files may include from); every other folder of the
# tree is refused.
ALLOWED = (
    ("platform/", ("platform/",)),
    ("transport/", ("platform/", "transport/")),
    ("update/", ("platform/", "transport/", "update/")),
)
# (folder, prefixes its files may not include from).
REFUSED = (
    ("daemon/services/", ABOVE_SERVICES),
)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def tracked_sources(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard"],
                            capture_output=True, text=True, check=True)
    return [n for n in listed.stdout.split() if n.endswith((".h", ".cpp", ".cc", ".inc"))
            and not n.startswith("build")]


def violation(rel, target):
    if target.split("/", 1)[0] not in TOP_FOLDERS:
        return False
    for folder, allowed in ALLOWED:
        if rel.startswith(folder) and not target.startswith(allowed):
            return True
    for folder, refused in REFUSED:
        if rel.startswith(folder) and target.startswith(refused):
            return True
    return False


def main():
    root = sys.argv[1]
    problems = []
    for rel in tracked_sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m and violation(rel, m.group(1)):
                    problems.append(f"{rel}:{number}: includes {m.group(1)} from a layer above")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
