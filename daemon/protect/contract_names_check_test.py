#!/usr/bin/env python3
"""Runs contract_names_check.py over small trees in a temporary directory:
each planted declaration outside its header is reported, calls, forward
declarations and bodies in their folders are not."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "contract_names_check.py")

# (file, text, the names the check must report; empty: none)
CASES = [
    ("daemon/main/steps.h", "u32 upd_check_installed_modules(const char *dir, int flags);\n",
     ["upd_check_installed_modules"]),
    ("daemon/main/queries.cpp", "int upd_check_installed_modules(const char *, int) { return 0; }\n",
     ["upd_check_installed_modules"]),
    ("engine/host/update.h", "int upd_engine_run(UpdateContext *context,\n"
     "                   const UpdateOptions *options, int *out_flags);\n", ["upd_engine_run"]),
    ("transport/http/dl.h", "struct UpdateOptions {\n  u32 size;\n};\n", ["UpdateOptions"]),
    ("transport/http/cb.h", "typedef long (*UpdateHostCallback)(int, void *, void *);\n",
     ["UpdateHostCallback"]),
    ("daemon/manager/rows.cpp", "namespace {\nbool proxy_agent_is_enabled() { return true; }\n}\n",
     ["proxy_agent_is_enabled"]),
    ("daemon/guests/fw.h", "struct iptables_rule {\n  char *chain;\n};\n", ["iptables_rule"]),
    ("daemon/protect/device/mount.h", "class MountInfo : public RefObj {\n};\n", ["MountInfo"]),
    ("daemon/manager/old.cpp", "bool ok() { return proxy_agent_enabled(); }\n",
     ["proxy_agent_enabled"]),
    ("daemon/guests/old.h", "struct IptablesRule;\n", ["IptablesRule"]),
    # Not declarations: calls, a forward declaration, a pointer type naming a
    # record, text in comments and strings, bodies in their own folders.
    ("daemon/scan/calls.cpp",
     "class MountInfo;\n"
     "// int upd_engine_run(UpdateContext *, const UpdateOptions *, int *);\n"
     "void f(MountInfo *held) {\n"
     "  int r = upd_engine_run(nullptr, nullptr, nullptr);\n"
     "  if (upd_pause_query(nullptr, nullptr)) return;\n"
     "  upd_engine_cancel(nullptr);\n"
     "  held = mount_info_get(held);\n"
     "  const char *text = \"bool fullscreen_mode_active();\";\n"
     "}\n"
     "typedef int (*Check)(const UpdateOptions *options);\n", []),
    ("update/client/context.cpp",
     "UpdateContext *upd_engine_create(const char *, const char *, const char *, const char *,\n"
     "                                 int) { return nullptr; }\n", []),
    ("daemon/protect/device/mount_info.cpp", "class MountInfo : public RefObj {};\n", []),
]


def run_check(tree):
    result = subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)
    return result.returncode, result.stdout


def main():
    failures = []
    for rel, text, expected in CASES:
        with tempfile.TemporaryDirectory() as tree:
            os.makedirs(os.path.join(tree, os.path.dirname(rel)))
            with open(os.path.join(tree, rel), "w", encoding="utf-8") as f:
                f.write(text)
            code, out = run_check(tree)
            reported = sorted({line.split(": ")[1].split(" ")[0]
                               for line in out.splitlines() if line})
            if reported != sorted(expected) or code != (1 if expected else 0):
                failures.append(f"{rel}: expected {expected}, got {reported} (exit {code})\n{out}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
