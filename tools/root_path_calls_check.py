#!/usr/bin/env python3
"""Fails when code that runs as root calls a path-taking function that is not
on the reviewed list.

Usage: root_path_calls_check.py SOURCE_ROOT [LIST]

Code that runs as root: every source of the folders in ROOT_FOLDERS (the
daemon and its one-shot commands, the console, the update client, the
modules the daemon loads and the libraries they all link). Outside it: the
restricted user's own program (scache/), build-time tools (tools/, the
schema generators) and test code (tests/, *_test.cpp, *_roottest.cpp,
*_fuzz.cpp, *_bench.cpp, test helpers and stand-ins).

A path-taking call is one of PATH_CALLS, a platform wrapper of WRAPPERS,
or an *at call of AT_CALLS given AT_FDCWD. Everything else reaches a name
from a folder's descriptor (platform/dirfd/dirfd_ops.h).

LIST (default tools/root_path_calls.txt) has one row per call:
    file | call | key | why its folder is root's alone
where key is the call's first path argument as written (white space
collapsed), so that rows survive unrelated edits. Calls with the same file,
call and key share a row. Rows whose call is gone fail too.
"""
import os
import re
import subprocess
import sys

ROOT_FOLDERS = ("daemon/", "platform/", "ipc/", "transport/", "engine/", "update/",
                "modules/", "syscon/", "schema/")
# Inside those folders: test code and its helpers, probes and demos run by
# hand, and build-time programs.
OUTSIDE = re.compile(r"(_test|_roottest|_fuzz|_bench)\.cpp$|testutil|test_util\.h$|_testing\.h$|"
                     r"(^|/)(testing|testlib|testgen|tests|testpam|gen|tools)/|(^|/)bench_|"
                     r"_probe_main\.cpp$|_demo_main\.cpp$|res_load_main\.cpp$|"
                     r"confeng_layout_main\.cpp$|translator_texts_main\.cpp$")

PATH_CALLS = ("open", "open64", "creat", "fopen", "freopen", "stat", "lstat", "stat64",
              "lstat64", "statfs", "statvfs", "access", "euidaccess", "chmod", "chown",
              "lchown", "rename", "unlink", "remove", "rmdir", "mkdir", "mknod", "mkfifo",
              "opendir", "scandir", "realpath", "canonicalize_file_name", "truncate", "link",
              "symlink", "readlink", "utime", "utimes", "lutimes", "chdir", "chroot",
              "mkstemp", "mkostemp", "mkdtemp", "nftw", "ftw", "glob", "dlopen")
WRAPPERS = ("qor_file_open", "qor_file_open_wait", "qor_file_create_temp", "qor_mkstemp_path",
            "qor_mkdtemp_path", "qor_file_copy", "qor_file_delete", "qor_file_rename",
            "qor_dir_create", "qor_dir_remove", "qor_dir_open", "qor_realpath",
            "qor_path_set_unix_attrs", "qor_path_set_attributes", "qor_path_get_info",
            "qor_path_get_type", "qor_path_get_mtime", "qor_path_get_unix_attrs", "qor_stat",
            "qor_stat_keep_error", "qor_stream_path_remove", "qor_stream_path_size",
            "qor_unique_file_create", "qor_fs_available", "qor_glob_open", "qor_disk_open",
            "qor_disk_open_drive", "qor_disk_open_volume", "qor_dl_open", "remove_path",
            "dirfd_open_path", "log_folder_open", "log_folder_path_open", "chown_tree",
            "chown_trees", "root_tree_take_back", "dir_group_ensure")
AT_CALLS = ("openat", "openat2", "fstatat", "newfstatat", "statx", "faccessat", "fchmodat",
            "fchownat", "mkdirat", "mknodat", "mkfifoat", "unlinkat", "renameat", "renameat2",
            "linkat", "symlinkat", "readlinkat", "utimensat", "futimesat", "name_to_handle_at")
ALL_CALLS = PATH_CALLS + WRAPPERS + AT_CALLS
# Arguments the system calls take (min, max): a function of the same name
# with another count is ours (a list's unlink, std::remove on a range).
ARITY = {"open": (2, 3), "open64": (2, 3), "creat": (2, 2), "fopen": (2, 2),
         "freopen": (3, 3), "stat": (2, 2), "lstat": (2, 2), "stat64": (2, 2),
         "lstat64": (2, 2), "statfs": (2, 2), "statvfs": (2, 2), "access": (2, 2),
         "euidaccess": (2, 2), "chmod": (2, 2), "chown": (3, 3), "lchown": (3, 3),
         "rename": (2, 2), "unlink": (1, 1), "remove": (1, 1), "rmdir": (1, 1),
         "mkdir": (2, 2), "mknod": (3, 3), "mkfifo": (2, 2), "opendir": (1, 1),
         "scandir": (4, 4), "realpath": (2, 2), "canonicalize_file_name": (1, 1),
         "truncate": (2, 2), "link": (2, 2), "symlink": (2, 2), "readlink": (3, 3),
         "utime": (2, 2), "utimes": (2, 2), "lutimes": (2, 2), "chdir": (1, 1),
         "chroot": (1, 1), "mkstemp": (1, 1), "mkostemp": (2, 2), "mkdtemp": (1, 1),
         "nftw": (4, 4), "ftw": (3, 3), "glob": (4, 4), "dlopen": (2, 2)}

CALL = re.compile(r"(?<![\w.>])((?:std)?::)?\b(" + "|".join(ALL_CALLS) + r")\s*\(")
# Words after which a name and "(" are a call, not a declaration.
NOT_TYPES = {"return", "else", "do", "case", "throw", "co_return", "co_await", "and", "or",
             "not"}
DEFAULT_LIST = "tools/root_path_calls.txt"


def tracked_sources(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard"],
                            capture_output=True, text=True, check=True)
    return sorted(n for n in listed.stdout.split()
                  if n.endswith((".h", ".cpp", ".cc", ".c", ".inc")) and
                  n.startswith(ROOT_FOLDERS) and not OUTSIDE.search(n))


def masked(text):
    """text with comments blanked and the inside of literals masked, same
    length, so that offsets agree: (code with literals, code without)."""
    keep = list(text)
    bare = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                keep[k] = bare[k] = " "
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if text[k] != "\n":
                    keep[k] = bare[k] = " "
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            for k in range(i + 1, j):
                if text[k] != "\n":
                    bare[k] = "_"
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                bare[k] = "_"
            i = j + 1
        else:
            i += 1
    return "".join(keep), "".join(bare)


def arguments(code, bare, open_paren):
    """The call's arguments as written, split at top-level commas."""
    depth, start, args = 0, open_paren + 1, []
    for i in range(open_paren, len(bare)):
        c = bare[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(code[start:i])
                break
        elif c == "," and depth == 1:
            args.append(code[start:i])
            start = i + 1
    return [" ".join(a.split()) for a in args]


def is_declaration(bare, start):
    """Whether the name at start is declared or defined rather than called:
    it follows a type (a word, or a word and * or &)."""
    before = bare[:start].rstrip()
    while before.endswith(("*", "&")):
        before = before[:-1].rstrip()
    m = re.search(r"([A-Za-z_]\w*|>)$", before)
    return bool(m) and m.group(1) not in NOT_TYPES


def calls_in(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        code, bare = masked(f.read())
    found = []
    for m in CALL.finditer(bare):
        name = m.group(2)
        if m.group(1) is None and is_declaration(bare, m.start(2)):
            continue
        args = arguments(code, bare, m.end() - 1)
        low, high = ARITY.get(name, (0, 99))
        if not low <= len(args) <= high:
            continue
        if name in AT_CALLS:
            if not args or args[0] not in ("AT_FDCWD", "::AT_FDCWD"):
                continue
            key = args[1] if len(args) > 1 else ""
        else:
            key = args[0] if args else ""
        if key in ("nullptr", "NULL"):
            continue  # a wrapper given a descriptor instead of a name
        line = bare.count("\n", 0, m.start()) + 1
        found.append((rel, name, key, line))
    return found


def read_list(path):
    rows = {}
    problems = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.rstrip("\n")
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            parts = [p.strip() for p in text.split(" | ", 3)]
            if len(parts) != 4 or not all(parts):
                problems.append(f"{path}:{number}: a row is 'file | call | key | why'")
                continue
            rows[tuple(parts[:3])] = number
    return rows, problems


def main():
    root = sys.argv[1]
    list_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, DEFAULT_LIST)
    rows, problems = read_list(list_path)
    seen = set()
    for rel in tracked_sources(root):
        for rel_, name, key, line in calls_in(root, rel):
            seen.add((rel_, name, key))
            if (rel_, name, key) not in rows:
                problems.append(f"{rel_}:{line}: {name}() by path is not on the reviewed list; "
                                f"after review, add the row:\n    {rel_} | {name} | {key} | "
                                f"<why its folder is root's alone>")
    for (rel, name, key), number in sorted(rows.items(), key=lambda r: r[1]):
        if (rel, name, key) not in seen:
            problems.append(f"{list_path}:{number}: no such call any more; remove the row "
                            f"'{rel} | {name} | {key}'")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s). Code that runs as root reaches a name in a folder "
              "another user may write only through platform/dirfd/dirfd_ops.h.")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
