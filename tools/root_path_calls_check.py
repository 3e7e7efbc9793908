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

A path-taking call is one of PATH_CALLS (files, programs started by name,
extended attributes, watches, IPC keys, socket addresses), a wrapper of
WRAPPERS, or an *at call of AT_CALLS given AT_FDCWD, written as a call, as
a member call (x.open(...), ops->unlink(...)) or passed as a pointer
(&unlink, a wrapper's name handed to a table); the standard library's
file streams made with a name; and std::filesystem's calls, qualified,
through an alias of the namespace or after "using namespace". A file's own
function or variable of a system call's name hides that call in the file.
Everything else reaches a name from a folder's descriptor
(platform/dirfd/dirfd_ops.h).

LIST (default tools/root_path_calls.txt) has one row per file, call and
key:
    file | call | key | count | why its folder is root's alone
where key is the call's path argument as written (white space collapsed;
"pointer" for a function passed as a pointer), call the form the check
prints (".open" for a member, "std::ifstream", "&unlink") and count the
number of such calls the file makes, so that rows survive unrelated edits
while a further call of a reviewed kind in the same file (a client's name
beside the cache's) fails until it is reviewed and counted. A row whose
calls are gone, or fewer than it counts, fails too.

A call written inside a function-like macro of the tree (its headers and
root's sources) is counted where the macro is defined and again at each
use, with the use's argument as its key where the macro hands a parameter
on; the symbol check (root_path_symbols_check.py) reads what every use
became, whatever the macro.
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
                     r"_cases\.h$|_probe_main\.cpp$|_demo_main\.cpp$|res_load_main\.cpp$|"
                     r"confeng_layout_main\.cpp$|translator_texts_main\.cpp$")

PATH_CALLS = ("open", "open64", "creat", "fopen", "freopen", "stat", "lstat", "stat64",
              "lstat64", "statfs", "statvfs", "access", "euidaccess", "chmod", "chown",
              "lchown", "rename", "unlink", "remove", "rmdir", "mkdir", "mknod", "mkfifo",
              "opendir", "scandir", "realpath", "canonicalize_file_name", "truncate", "link",
              "symlink", "readlink", "utime", "utimes", "lutimes", "chdir", "chroot",
              "mkstemp", "mkostemp", "mkdtemp", "nftw", "ftw", "glob", "dlopen",
              # programs started by name
              "execv", "execve", "execvp", "execvpe", "execl", "execle", "execlp",
              "posix_spawn", "posix_spawnp",
              # extended attributes by name
              "getxattr", "lgetxattr", "setxattr", "lsetxattr", "listxattr", "llistxattr",
              "removexattr", "lremovexattr",
              # names other calls reach: watches, IPC keys, mounts, socket addresses
              "inotify_add_watch", "fanotify_mark", "ftok", "mount", "umount", "umount2",
              "bind", "connect")
WRAPPERS = ("qor_file_open", "qor_file_open_wait", "qor_file_create_temp", "qor_mkstemp_path",
            "qor_mkdtemp_path", "qor_file_copy", "qor_file_delete", "qor_file_rename",
            "qor_dir_create", "qor_dir_remove", "qor_dir_open", "qor_realpath",
            "qor_path_set_unix_attrs", "qor_path_set_attributes", "qor_path_get_info",
            "qor_path_get_type", "qor_path_get_mtime", "qor_path_get_unix_attrs", "qor_stat",
            "qor_stat_keep_error", "qor_stream_path_remove", "qor_stream_path_size",
            "qor_unique_file_create", "qor_unique_name_try", "qor_fs_available",
            "qor_glob_open", "qor_stream_list_open", "qor_disk_open", "qor_disk_open_drive",
            "qor_disk_open_volume", "qor_dl_open", "qor_sockaddr_create_unix", "remove_path",
            "dirfd_open_path", "log_folder_open", "log_folder_path_open", "chown_tree",
            "chown_trees", "root_tree_take_back", "dir_group_ensure",
            "qor_set_times", "qor_apply_unix_attrs", "qor_spawn_detached", "StateFileReplace",
            "CreateUniqueFileFromPattern", "glob_for_each", "append_file", "unlinked_file",
            # readers and writers of the project that take a file's name
            "XML_SaveElementToFile", "XML_LoadDocumentFromFile", "cfg_get_long",
            "cfg_get_value", "cfg_get_section", "cfg_write_section", "IniFileCacheGet",
            "IniGetString", "IniGetInt", "IniGetSection", "IniGetSectionNames",
            "IniWriteString", "IniWriteSection", "disklog_store_open", "disklog_open_last",
            "scanlog_info_from_file", "scanlog_check_access", "scanlog_broadcast_summary",
            "sysinfo_write_file", "program_components_read",
            "program_components_write", "dirfd_path_root_only")
AT_CALLS = ("openat", "openat2", "fstatat", "newfstatat", "statx", "faccessat", "fchmodat",
            "fchownat", "mkdirat", "mknodat", "mkfifoat", "unlinkat", "renameat", "renameat2",
            "linkat", "symlinkat", "readlinkat", "utimensat", "futimesat", "name_to_handle_at",
            "execveat")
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
         "nftw": (4, 4), "ftw": (3, 3), "glob": (4, 4), "dlopen": (2, 2),
         "execv": (2, 2), "execve": (3, 3), "execvp": (2, 2), "execvpe": (3, 3),
         "execl": (2, 99), "execle": (3, 99), "execlp": (2, 99), "posix_spawn": (6, 6),
         "posix_spawnp": (6, 6), "getxattr": (4, 4), "lgetxattr": (4, 4),
         "setxattr": (5, 5), "lsetxattr": (5, 5), "listxattr": (3, 3), "llistxattr": (3, 3),
         "removexattr": (2, 2), "lremovexattr": (2, 2), "inotify_add_watch": (3, 3),
         "fanotify_mark": (5, 5), "ftok": (2, 2), "mount": (5, 5), "umount": (1, 1),
         "umount2": (2, 2), "bind": (3, 3), "connect": (3, 3),
         "qor_sockaddr_create_unix": (1, 1)}
# Which argument names the file, when not the first.
PATH_ARGUMENT = {"posix_spawn": 1, "posix_spawnp": 1, "inotify_add_watch": 1,
                 "fanotify_mark": 4, "mount": 1, "bind": 1, "connect": 1,
                 "glob_for_each": 3, "qor_set_times": 1, "qor_apply_unix_attrs": 1,
                 "XML_SaveElementToFile": 2, "XML_LoadDocumentFromFile": 1, "cfg_get_long": 3,
                 "cfg_get_value": 5, "cfg_get_section": 3, "cfg_write_section": 2,
                 "IniGetString": 5, "IniGetInt": 3, "IniGetSection": 3, "IniGetSectionNames": 2,
                 "IniWriteString": 3, "IniWriteSection": 2, "scanlog_info_from_file": 1,
                 "scanlog_check_access": 2,
                 "program_components_read": 1, "program_components_write": 1}
# Members of std::filesystem that reach the file system (everything else
# there is a type or works on the text of a path).
FILESYSTEM_CALLS = ("absolute", "canonical", "weakly_canonical", "relative", "proximate",
                    "copy", "copy_file", "copy_symlink", "create_directory",
                    "create_directories", "create_hard_link", "create_symlink",
                    "create_directory_symlink", "current_path", "exists", "equivalent",
                    "file_size", "hard_link_count", "last_write_time", "permissions",
                    "read_symlink", "remove", "remove_all", "rename", "resize_file", "space",
                    "status", "symlink_status", "temp_directory_path", "is_block_file",
                    "is_character_file", "is_directory", "is_empty", "is_fifo", "is_other",
                    "is_regular_file", "is_socket", "is_symlink", "directory_iterator",
                    "recursive_directory_iterator", "directory_entry")
# The file stream classes of the standard library, which open a name when
# constructed with one or through their open member.
STREAM_TYPES = r"(?:basic_)?(?:i|o)?fstream|(?:basic_)?filebuf"

# A name qualified by another namespace (ours::unlink) is not the system's.
CALL = re.compile(r"(?<![\w.>:])((?:std)?::)?\b(" + "|".join(ALL_CALLS) + r")\s*\(")
# Called as members: a stream's open, and the system's names through a
# pointer or an object ("remove" is left out: the containers' remove).
MEMBER_CALL = re.compile(r"(?:\.|->)\s*(" + "|".join(n for n in PATH_CALLS if n != "remove") +
                         r")\s*\(")
STREAM = re.compile(r"(?<![\w:])(?:std::)?\b(" + STREAM_TYPES +
                    r")\b(?:\s*<[^<>;()]*>)?\s*(?:[A-Za-z_]\w*\s*)?[({]")
FILESYSTEM_ALIAS = re.compile(r"namespace\s+([A-Za-z_]\w*)\s*=\s*(?:::)?std::filesystem\s*;")
USING_FILESYSTEM = re.compile(r"using\s+namespace\s+(?:::)?std::filesystem\s*;")
POINTER_NAMES = re.compile(r"(?<![\w.>:])(&\s*)?\b(" + "|".join(PATH_CALLS + WRAPPERS) +
                           r")\b(?=\s*[,);}])")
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


def tracked_headers(root):
    """Every header of the tree, whose macros root's code may use."""
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard"],
                            capture_output=True, text=True, check=True)
    return [n for n in listed.stdout.split() if n.endswith(".h") and not n.startswith("build/")]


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
    before = bare[max(0, start - 200):start].rstrip()
    if before.endswith("&&"):
        return False
    while before.endswith(("*", "&")):
        before = before[:-1].rstrip()
    m = re.search(r"([A-Za-z_]\w*|>)$", before)
    return bool(m) and m.group(1) not in NOT_TYPES


OWN_NAMES = re.compile(r"\b(" + "|".join(PATH_CALLS + WRAPPERS) + r")\b\s*([(,);=\[{]|$)")


def defined_here(bare):
    """Of the names looked for, those a file defines as functions of its own
    (a declaration followed by a body) and those it declares as variables
    or parameters: the file's own meaning of such a name hides the system
    call of that name."""
    functions, variables = set(), set()
    for m in OWN_NAMES.finditer(bare):
        if not is_declaration(bare, m.start(1)):
            continue
        if m.group(2) != "(":
            variables.add(m.group(1))
            continue
        close = closing(bare, m.end() - 1)
        if re.match(r"\s*(?:const\s*)?(?:noexcept\s*)?\{", bare[close + 1:close + 40]):
            functions.add(m.group(1))
    return functions, variables


def closing(bare, open_paren):
    depth = 0
    for i in range(open_paren, len(bare)):
        if bare[i] in "([{":
            depth += 1
        elif bare[i] in ")]}":
            depth -= 1
            if depth == 0:
                return i
    return len(bare) - 1


def key_of(name, args):
    if name in AT_CALLS:
        if not args or args[0] not in ("AT_FDCWD", "::AT_FDCWD"):
            return None
        return args[1] if len(args) > 1 else ""
    index = PATH_ARGUMENT.get(name, 0)
    return args[index] if len(args) > index else ""


def read_masked(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        return masked(f.read())


# A macro with parameters, its body running on over escaped line ends.
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)\(([^)]*)\)((?:[^\n]*\\\n)*[^\n]*)",
                    re.M)


def path_macros(root, files):
    """{macro: [(form, index of the parameter that is the call's key or
    None, key)]} of the function-like macros in files whose body makes a
    path-taking call."""
    macros = {}
    for rel in files:
        code, bare = read_masked(root, rel)
        if "define" not in bare:
            continue
        calls = path_calls(code, bare)
        for m in DEFINE.finditer(bare):
            params = [p.strip() for p in m.group(2).split(",")]
            for form, key, at in calls:
                if m.start(3) <= at < m.end(3):
                    index = params.index(key) if key in params else None
                    macros.setdefault(m.group(1), []).append((form, index, key))
    return macros


def calls_in(root, rel, macros=None):
    """(file, form, key, line) of every path-taking call in rel, a use of a
    macro of macros (path_macros) counted as the calls it makes."""
    code, bare = read_masked(root, rel)
    found = [(form, key, at) for form, key, at in path_calls(code, bare)]
    if macros:
        use = re.compile(r"(?<![\w.>:])\b(" + "|".join(map(re.escape, macros)) + r")\s*\(")
        for m in use.finditer(bare):
            if re.search(r"#\s*define\s+$", bare[max(0, m.start() - 40):m.start()]):
                continue  # the definition itself
            args = arguments(code, bare, m.end() - 1)
            for form, index, key in macros[m.group(1)]:
                given = args[index] if index is not None and index < len(args) else key
                if given not in ("nullptr", "NULL"):
                    found.append((form, given, m.start(1)))
    return sorted(((rel, form, key, bare.count("\n", 0, at) + 1) for form, key, at in found),
                  key=lambda f: f[3])


def path_calls(code, bare):
    """(form, key, offset) of every path-taking call written in a file's
    masked text."""
    functions, variables = defined_here(bare)
    found = []

    def hit(form, key, at):
        if key in ("nullptr", "NULL"):
            return  # a wrapper given a descriptor instead of a name
        found.append((form, key, at))

    for m in CALL.finditer(bare):
        name = m.group(2)
        if m.group(1) is None:
            if is_declaration(bare, m.start(2)):
                continue
            if name in PATH_CALLS and name in functions:
                continue  # the file's own function of that name
        args = arguments(code, bare, m.end() - 1)
        low, high = ARITY.get(name, (0, 99))
        if not low <= len(args) <= high:
            continue
        key = key_of(name, args)
        if key is not None:
            hit(name, key, m.start(2))
    for m in MEMBER_CALL.finditer(bare):
        name = m.group(1)
        args = arguments(code, bare, m.end() - 1)
        low, high = (1, 3) if name == "open" else ARITY.get(name, (0, 99))
        if low <= len(args) <= high:
            hit("." + name, key_of(name, args) or "", m.start(1))
    for m in STREAM.finditer(bare):
        args = arguments(code, bare, m.end() - 1)
        if args and args[0]:
            hit("std::" + m.group(1), args[0], m.start(1))
    prefixes = [r"(?:::)?std::filesystem::"]
    prefixes += [re.escape(a) + "::" for a in FILESYSTEM_ALIAS.findall(bare)]
    if USING_FILESYSTEM.search(bare):
        prefixes.append(r"(?<![\w.>:])")
    filesystem = re.compile("(?:" + "|".join(prefixes) + r")\b(" + "|".join(FILESYSTEM_CALLS) +
                            r")\b\s*(?:[A-Za-z_]\w*\s*)?[({]")
    for m in filesystem.finditer(bare):
        args = arguments(code, bare, m.end() - 1)
        if args and args[0]:
            hit("std::filesystem::" + m.group(1), args[0], m.start(1))
    for m in POINTER_NAMES.finditer(bare):
        name = m.group(2)
        if name in variables or (name in functions and name in PATH_CALLS):
            continue  # the file's own variable, parameter or function of that name
        if is_declaration(bare, m.start(2)):
            continue
        before = bare[max(0, m.start() - 200):m.start()].rstrip()
        if not m.group(1) and not re.search(r"(?:[=(,?:]|\breturn)$", before):
            continue
        if re.search(r"\b[A-Z][A-Z0-9_]*\s*\([^()]*$", before):
            continue  # a word handed to a macro, not a function
        hit("&" + name, "pointer", m.start(2))
    return found


def read_list(path):
    rows = {}
    problems = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.rstrip("\n")
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            parts = [p.strip() for p in text.split(" | ", 4)]
            if len(parts) != 5 or not all(parts) or not parts[3].isdigit() or parts[3] == "0":
                problems.append(f"{path}:{number}: a row is 'file | call | key | count | why', "
                                "count the number of such calls in the file")
                continue
            key = tuple(parts[:3])
            if key in rows:
                problems.append(f"{path}:{number}: a second row of '{' | '.join(key)}'; one row "
                                "counts every such call of the file")
                continue
            rows[key] = (number, int(parts[3]))
    return rows, problems


def main():
    root = sys.argv[1]
    list_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, DEFAULT_LIST)
    rows, problems = read_list(list_path)
    seen = {}
    sources = tracked_sources(root)
    macros = path_macros(root, sorted(set(sources) | set(tracked_headers(root))))
    for rel in sources:
        for rel_, name, key, line in calls_in(root, rel, macros):
            seen.setdefault((rel_, name, key), []).append(line)
    for (rel, name, key), lines in sorted(seen.items()):
        number, count = rows.get((rel, name, key), (None, 0))
        if len(lines) <= count:
            continue
        where = ", ".join(str(n) for n in lines)
        if number is None:
            problems.append(f"{rel}:{lines[0]}: {name}() by path is not on the reviewed list "
                            f"(line {where}); after review, add the row:\n    {rel} | {name} | "
                            f"{key} | {len(lines)} | <why its folder is root's alone>")
        else:
            problems.append(f"{rel}:{lines[-1]}: {len(lines)} calls of {name}() by path "
                            f"(lines {where}), {list_path}:{number} reviewed {count}; after "
                            f"review of each, count them:\n    {rel} | {name} | {key} | "
                            f"{len(lines)} | ...")
    for (rel, name, key), (number, count) in sorted(rows.items(), key=lambda r: r[1][0]):
        found = len(seen.get((rel, name, key), ()))
        if found == 0:
            problems.append(f"{list_path}:{number}: no such call any more; remove the row "
                            f"'{rel} | {name} | {key}'")
        elif found < count:
            problems.append(f"{list_path}:{number}: {found} such call(s), not {count}; count "
                            f"them in the row '{rel} | {name} | {key}'")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s). Code that runs as root reaches a name in a folder "
              "another user may write only through platform/dirfd/dirfd_ops.h.")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
