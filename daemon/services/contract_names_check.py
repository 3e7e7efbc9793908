#!/usr/bin/env python3
"""Fails when a service of the system services or the management connector
is declared outside its one header.

Usage: contract_names_check.py SOURCE_ROOT

Each name below has exactly one declaration, in the header that names it;
callers include that header. Definitions belong in the folders of
DEFINITION_DIRS, so only prototypes, extern variables and class heads found
elsewhere (or in another header there) are reported.
"""
import os
import re
import subprocess
import sys

HOMES = {
    "daemon/auth/privileges.h": ["privileges_check_user", "privileges_flag"],
    "daemon/services/proxy_settings.h": [
        "ce_proxy_settings", "proxy_settings_use", "proxy_settings_address",
        "proxy_settings_port", "proxy_settings_username", "proxy_settings_password",
        "proxy_settings_use_mode", "proxy_info_fill", "ProxyInfo"],
    "daemon/update/version_check.h": [
        "version_check_request", "version_check_result_free", "version_check_result"],
    "daemon/auth/pam_service.h": ["pam_module_remove"],
    "daemon/update/update_control.h": ["cancel_update"],
    "daemon/services/shm_pool.h": ["ug_shm_pool", "shm_pool_get", "shm_pool_put"],
    "daemon/services/process_info.h": ["engine_list_modules"],
    "daemon/services/config_observers.h": [
        f"ce_{feature}_{step}"
        for feature in ("syslog", "rollback", "proxy", "mirror", "update", "scache",
                        "appliance", "syscon", "scache_client")
        for step in ("attach", "release")],
    "daemon/auth/config_observers.h": [
        "ce_pam_attach", "ce_pam_release", "ce_privileges_attach", "ce_privileges_release",
        "ce_privileges_observer"],
    "daemon/guests/agents.h": ["mdm_agent_enabled", "sva_agent_enabled", "scache_agent_enabled"],
    "daemon/mgmt/config_observers.h": [
        "ce_sva_attach", "ce_sva_release", "ce_mdm_attach", "ce_mdm_release"],
    "daemon/scan/config_snapshot.h": ["ConfigSnapshot"],
    "daemon/guests/sva_file_stream.h": ["CSvaFileStream", "SvaStreamParams"],
}

DEFINITION_DIRS = ("daemon/services/", "daemon/mgmt/", "daemon/auth/", "daemon/update/",
                   "daemon/guests/", "daemon/scan/")


def declaration_patterns(name):
    n = re.escape(name)
    return [
        # A prototype: a type before the name, parameters, then ';'.
        re.compile(r"^\s*(?!return\b)(?:[A-Za-z_][\w:<>,]*[\s*&]+)+" + n + r"\s*\([^;{]*\)\s*;"),
        # An extern variable.
        re.compile(r"^\s*extern\b[^;(]*\b" + n + r"\s*;"),
        # A class or struct definition (a forward declaration is only a name).
        re.compile(r"^\s*(?:class|struct)\s+" + n + r"\s*(?::|\{|$)"),
    ]


def source_files(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard"],
                            capture_output=True, text=True)
    if listed.returncode == 0:
        names = listed.stdout.split()
    else:
        names = [os.path.relpath(os.path.join(d, f), root)
                 for d, _, fs in os.walk(root) for f in fs]
    return [n for n in names if n.endswith((".h", ".hpp", ".cpp", ".cc"))
            and not n.startswith("build")]


def main():
    root = sys.argv[1]
    patterns = {name: (home, declaration_patterns(name))
                for home, names in HOMES.items() for name in names}
    problems = []
    for rel in source_files(root):
        is_header = rel.endswith((".h", ".hpp"))
        if not is_header and rel.startswith(DEFINITION_DIRS):
            continue
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError:
            continue
        for number, line in enumerate(lines, 1):
            for name, (home, regexes) in patterns.items():
                if rel == home or name not in line:
                    continue
                if any(r.search(line) for r in regexes):
                    problems.append(f"{rel}:{number}: {name} is declared in {home}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
