#!/usr/bin/env python3
"""Fails when an entry point of the update client or of web, mail, device
and parental protection is declared outside its one header, or when a name
these entry points replaced comes back.

Usage: contract_names_check.py SOURCE_ROOT

Each name below has exactly one declaration, in the header that names it;
callers include that header. Bodies belong in the folders given with the
header, so their .cpp files are not searched; everywhere else a prototype,
a function body, a class or struct body or a type alias of one of these
names is reported. Forward declarations ("class X;") are allowed anywhere.
"""
import os
import re
import subprocess
import sys

UPDATE_RECORDS = [
    "UpdateHostCallback", "UpdateOptions", "MirrorSettings", "UpdateQuery", "UpdateProgress",
    "UpdatePhase", "UpdateError", "UpdateModuleList", "UpdateModulesQuestion", "UpdateUserAgent",
    "UpdateGroups", "UpdateSizeQuestion", "UpdateAddress", "UpdateAddressBlock",
    "UpdateServerCheck", "UpdateModulesFetched", "UpdateVersionQuestion", "UpdatePcuNotice"]

# header: (folders that may hold the bodies, names)
HOMES = {
    "platform/host_callbacks.h": (("platform/",), UPDATE_RECORDS),
    "update/client/update_context.h": (("update/client/",), [
        "upd_engine_create", "upd_engine_destroy", "upd_engine_run", "upd_engine_cancel",
        "upd_call_host_callback"]),
    "update/client/update_package.h": (("update/client/",), ["update_package_unpack"]),
    "update/client/update_files.h": (("update/client/",), [
        "ini_data_section_to_file", "CreateUniqueFileFromPattern"]),
    "update/client/update_channel.h": (("update/client/",), ["upd_set_channel"]),
    "update/client/update_servers.h": (("update/client/",), ["upd_autoselect_has_servers"]),
    "update/client/installed_modules.h": (("update/client/",), ["upd_check_installed_modules"]),
    "update/client/update_pause.h": (("update/client/",), [
        "upd_pause_query", "upd_pause_clear", "upd_rollback", "upd_backup_modules",
        "upd_plugin_settings_load", "upd_plugin_settings_save", "BackupSettings"]),
    "daemon/protect/proxy_agent.h": (("daemon/protect/",), [
        "proxy_agent_is_enabled", "proxy_agent_get", "ProxyAgent"]),
    "daemon/protect/mount_info.h": (("daemon/protect/",), [
        "mount_info_get", "mount_info_put", "mount_info_is_external", "MountInfo"]),
    "daemon/protect/antispam_scan.h": (("daemon/protect/",), ["antispam_scan"]),
    "daemon/protect/web_control.h": (("daemon/protect/",), ["RefCounterWcm"]),
    "daemon/protect/iptables.h": (("daemon/protect/",), [
        "iptables_rule", "iptables_create_chain", "iptables_find_rule", "iptables_restore_rules",
        "iptables_replace_chain", "iptables_delete_chain"]),
    "daemon/protect/config_observers.h": (("daemon/protect/",), [
        "ce_media_attach", "ce_media_release", "ce_spamlog_attach", "ce_spamlog_release",
        "proxy_agent_init", "proxy_agent_release"]),
    "daemon/protect/protect_services.h": (("daemon/protect/",), [
        "proxy_iptables_cleanup", "devctl_settings_parse"]),
    "daemon/core/presentation_mode.h": (("daemon/core/",), ["fullscreen_mode_active"]),
}

# Names other descriptions gave these entry points; the defining names above
# (or, for tls_select_method, the TLS layer's tls_method_select) replace them.
SUPERSEDED = ["proxy_agent_enabled", "IptablesRule", "tls_select_method"]

NOT_A_TYPE = {"return", "else", "case", "throw", "delete", "new", "sizeof", "co_return",
              "co_await", "goto", "do"}


def strip_comments_and_strings(text):
    """Blanks comments, string and character literals, keeping line breaks."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                         re.DOTALL)

    def blank(match):
        s = match.group(0)
        if s.startswith(('"', "'")):
            return s[0] * 2
        return re.sub(r"[^\n]", " ", s)

    return pattern.sub(blank, text)


def statement_prefix(code, start):
    """The text of the statement before position start."""
    begin = max(code.rfind(c, 0, start) for c in ";{}")
    line_start = code.rfind("\n", 0, start) + 1
    if code.startswith("#", line_start) or code[line_start:start].lstrip().startswith("#"):
        return None
    prefix = code[begin + 1:start]
    # A preprocessor line inside the statement's span ends it too.
    lines = prefix.split("\n")
    kept = [ln for ln in lines if not ln.lstrip().startswith("#")]
    return "\n".join(kept)


def after_parameters(code, open_paren):
    """What follows the parenthesis matching the one at open_paren."""
    depth = 0
    for i in range(open_paren, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                rest = code[i + 1:]
                rest = re.sub(r"^(?:\s|const\b|noexcept\b|override\b|final\b|"
                              r"__attribute__\s*\(\(.*?\)\))*", "", rest, flags=re.DOTALL)
                return rest[:1]
    return ""


TYPE_PREFIX = re.compile(r"^\s*(?:\[\[[^\]]*\]\]\s*)*[A-Za-z_][\w:<>,\s*&]*[\s*&]$")


def is_function_declaration(code, match):
    prefix = statement_prefix(code, match.start())
    if prefix is None or not TYPE_PREFIX.match(prefix):
        return False
    words = re.findall(r"[A-Za-z_]\w*", prefix)
    if not words or NOT_A_TYPE.intersection(words):
        return False
    return after_parameters(code, match.end() - 1) in (";", "{", "=")


def declarations(code, name):
    """Line numbers where code declares or defines name."""
    n = re.escape(name)
    found = []
    for m in re.finditer(r"(?<![\w.>:])" + n + r"\s*\(", code):
        if is_function_declaration(code, m):
            found.append(m.start())
    type_body = re.compile(r"\b(?:class|struct|union|enum(?:\s+class)?)\s+" + n +
                           r"\b(?:\s+final)?\s*(?::[^;{]*)?\{")
    alias = re.compile(r"\busing\s+" + n + r"\s*=|\btypedef\b[^;]*?(?:\b" + n +
                       r"\s*;|\(\s*\*\s*" + n + r"\s*\))")
    found += [m.start() for m in type_body.finditer(code)]
    found += [m.start() for m in alias.finditer(code)]
    return sorted(code.count("\n", 0, pos) + 1 for pos in found)


def source_files(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard"],
                            capture_output=True, text=True)
    if listed.returncode == 0:
        names = listed.stdout.split()
    else:
        names = [os.path.relpath(os.path.join(d, f), root)
                 for d, _, fs in os.walk(root) for f in fs]
    return [n for n in names if n.endswith((".h", ".hpp", ".cpp", ".cc", ".inc"))
            and not n.startswith("build")]


def problems_in(rel, code):
    problems = []
    is_header = rel.endswith((".h", ".hpp", ".inc"))
    for home, (body_dirs, names) in HOMES.items():
        if rel == home or (not is_header and rel.startswith(body_dirs)):
            continue
        for name in names:
            if name not in code:
                continue
            for line in declarations(code, name):
                problems.append(f"{rel}:{line}: {name} is declared in {home}")
    for name in SUPERSEDED:
        for m in re.finditer(r"\b" + re.escape(name) + r"\b", code):
            line = code.count("\n", 0, m.start()) + 1
            problems.append(f"{rel}:{line}: {name} is not a name of this system")
    return problems


def main():
    root = sys.argv[1]
    problems = []
    for rel in source_files(root):
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                code = strip_comments_and_strings(f.read())
        except OSError:
            continue
        problems += problems_in(rel, code)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
