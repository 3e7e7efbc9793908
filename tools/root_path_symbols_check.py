#!/usr/bin/env python3
"""Fails when an object linked into a program that runs as root refers to a
path-taking function and the pair (the object's source, the call) is not on
the reviewed list.

Usage: root_path_symbols_check.py --objects FILE --compile-db FILE
           --source-dir DIR [--list FILE] [--rows]

It reads what the compiler made, not the text: the undefined symbols of
each object (nm), so a call written through a macro, a function pointer, a
using-declaration, a 64-bit or fortified variant, a stream made anywhere
or an inlined library template is seen as the symbol it became.

--objects: one line per object, "program<TAB>object", as the build writes
it (tools/CMakeLists.txt: every object of every library in the link of
each program that runs as root). --compile-db: the compile database that
names each object's source. A source outside --source-dir (a generated
one) is named by its path in the build tree.

The path-taking functions: the C library's file, folder, temporary-name,
login-record, walk, program, shared-object, IPC-name, extended-attribute,
watch, mount and socket-address calls with their 64-bit, fortified and *at
forms, syscall, popen and system (C_CALLS); those of the other libraries
root's programs link or bind by name (LIBRARY_CALLS: jansson, zlib,
ncurses and the TLS libraries; Poco's file classes, POCO_SYMBOLS; expat and
pcre take no file's name); the C++ library's file streams opened by name
(their constructors and open members, and the file buffer's open they end
in); std::filesystem's calls that reach the file system; and the project's
own functions that take a file's name (the text check's WRAPPERS: platform
wrappers and readers and writers whose callers name the file), so a call
of one written through a macro is read at its caller too. One row stands
for every form of a call (open, open64 and the fortified __open_2, a
stream's constructor and the buffer's open an optimiser inlines it into),
so the list holds in every build type and with either compiler.

A function looked up by name (dlsym, dlvsym, qor_dl_sym) is named by the
text of its name: every path-taking function whose name is a text of an
object that looks names up is taken as called there, and the row of such a
lookup says what it resolves ("resolves pam_start, pam_end: ...").

LIST (default tools/root_path_symbols.txt) has one row per source and call:
    file | call | why the names it reaches are root's alone, or a descriptor's
The text check's list counts each file's calls, and names each call's line
and path argument. A row whose file is no longer linked into a root program
fails; a call that this build does not make (another build type may) is
left alone. --rows prints a row for every pair found instead, with the why
of the text check's list where that list names the same file and call.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from root_path_calls_check import WRAPPERS  # noqa: E402

DEFAULT_LIST = "tools/root_path_symbols.txt"
TEXT_LIST = "tools/root_path_calls.txt"

# Symbol -> the call its row names.
C_CALLS = {name: name for name in (
    # files and folders by name
    "open", "open64", "creat", "creat64", "fopen", "fopen64", "freopen", "freopen64",
    "stat", "stat64", "lstat", "lstat64", "statfs", "statfs64", "statvfs", "statvfs64",
    "access", "euidaccess", "eaccess", "pathconf", "chmod", "lchmod", "chown", "lchown",
    "rename", "unlink", "remove", "rmdir", "mkdir", "mknod", "mkfifo", "opendir",
    "scandir", "scandir64", "realpath", "canonicalize_file_name", "truncate", "truncate64",
    "link", "symlink", "readlink", "utime", "utimes", "lutimes", "chdir", "chroot",
    "nftw", "nftw64", "ftw", "ftw64", "glob", "glob64", "setmntent",
    # temporary names
    "mkstemp", "mkstemp64", "mkostemp", "mkostemp64", "mkstemps", "mkstemps64",
    "mkostemps", "mkostemps64", "mkdtemp", "mktemp", "tempnam", "tmpnam", "tmpnam_r",
    # programs and shared objects by name, and the shell
    "execv", "execve", "execvp", "execvpe", "execl", "execle", "execlp", "posix_spawn",
    "posix_spawnp", "posix_spawn_file_actions_addopen", "popen", "system", "dlopen",
    "dlmopen",
    # named IPC objects, extended attributes, watches, keys, mounts, sockets
    "shm_open", "shm_unlink", "sem_open", "sem_unlink", "mq_open", "mq_unlink",
    "getxattr", "lgetxattr", "setxattr", "lsetxattr", "listxattr", "llistxattr",
    "removexattr", "lremovexattr", "inotify_add_watch", "fanotify_mark", "ftok", "mount",
    "umount", "umount2", "bind", "connect",
    # relative to a folder's descriptor, or to the working folder (AT_FDCWD)
    "openat", "openat64", "fstatat", "fstatat64", "statx", "faccessat", "fchmodat",
    "fchownat", "mkdirat", "mknodat", "mkfifoat", "unlinkat", "renameat", "renameat2",
    "linkat", "symlinkat", "readlinkat", "utimensat", "futimesat", "name_to_handle_at",
    "execveat", "scandirat", "scandirat64",
    # login records, walks, spawn's working folder, mount trees, swap,
    # accounting, quotas, unnamed temporary files, message catalogues
    "utmpname", "utmpxname", "updwtmp", "updwtmpx", "fts_open", "fts64_open",
    "posix_spawn_file_actions_addchdir_np", "open_tree", "move_mount", "fspick",
    "mount_setattr", "swapon", "swapoff", "acct", "quotactl", "tmpfile", "tmpfile64",
    "catopen", "bindtextdomain",
    # any system call by number
    "syscall")}
# Other libraries' calls that take a file's name; the TLS libraries are
# bound by name, the others linked.
LIBRARY_CALLS = (
    "json_dump_file", "json_load_file",
    "gzopen", "gzopen64", "gzopen_w",
    "scr_dump", "scr_restore", "scr_init", "scr_set",
    "SSL_CTX_use_certificate_file", "SSL_CTX_use_certificate_chain_file",
    "SSL_CTX_use_PrivateKey_file", "SSL_CTX_use_RSAPrivateKey_file",
    "SSL_use_certificate_file", "SSL_use_certificate_chain_file", "SSL_use_PrivateKey_file",
    "SSL_use_RSAPrivateKey_file", "SSL_CTX_load_verify_locations", "SSL_CTX_load_verify_file",
    "SSL_CTX_load_verify_dir", "SSL_load_client_CA_file", "SSL_add_file_cert_subjects_to_stack",
    "SSL_add_dir_cert_subjects_to_stack", "BIO_new_file", "BIO_read_filename",
    "CONF_modules_load_file", "X509_LOOKUP_ctrl", "gnutls_certificate_set_x509_key_file",
    "gnutls_certificate_set_x509_key_file2", "gnutls_certificate_set_x509_trust_file",
    "gnutls_certificate_set_x509_crl_file", "gnutls_certificate_set_x509_trust_dir",
    "gnutls_load_file")
C_CALLS.update({name: name for name in LIBRARY_CALLS})
# Looking a function up by its name.
C_CALLS.update({"dlsym": "dlsym", "dlvsym": "dlsym"})
LOOKUP_CALLS = ("dlsym", "qor_dl_sym")
# A 64-bit form shares its call's row: which one a call becomes depends on
# the language and the headers' settings, not on what it reaches.
C_CALLS.update({name: name[:-2] for name in C_CALLS if name.endswith("64")})
C_CALLS["fts64_open"] = "fts_open"
# The fortified and older glibc entry points the headers turn calls into.
C_CALLS.update({"__open_2": "open", "__open64_2": "open", "__openat_2": "openat",
                "__openat64_2": "openat", "__realpath_chk": "realpath",
                "__readlink_chk": "readlink", "__readlinkat_chk": "readlinkat",
                "__xstat": "stat", "__xstat64": "stat", "__lxstat": "lstat",
                "__lxstat64": "lstat", "__fxstatat": "fstatat", "__fxstatat64": "fstatat",
                "__xmknod": "mknod", "__xmknodat": "mknodat", "__mq_open_2": "mq_open"})

STREAM = "std::fstream"
# A file stream opened by name: the streams' constructors and open members
# given a name (text, string or path), and the buffer's open they end in.
STREAM_SYMBOLS = re.compile(
    r"^std::(?:__cxx11::)?basic_(?:i|o)?fstream<[^()]*>::(?:basic_(?:i|o)?fstream|open)"
    r"\((?:char const\*|wchar_t const\*|std::(?:__cxx11::)?basic_string|"
    r"std::filesystem::(?:__cxx11::)?path)|"
    r"^std::(?:basic_filebuf|__basic_file)<[^()]*>::open\(")
FILESYSTEM_CALLS = ("absolute", "canonical", "weakly_canonical", "relative", "proximate",
                    "copy", "copy_file", "copy_symlink", "create_directory",
                    "create_directories", "create_hard_link", "create_symlink",
                    "create_directory_symlink", "current_path", "exists", "equivalent",
                    "file_size", "hard_link_count", "last_write_time", "permissions",
                    "read_symlink", "remove", "remove_all", "rename", "resize_file", "space",
                    "status", "symlink_status", "temp_directory_path", "is_block_file",
                    "is_character_file", "is_directory", "is_empty", "is_fifo", "is_other",
                    "is_regular_file", "is_socket", "is_symlink")
FILESYSTEM_SYMBOLS = re.compile(
    r"^std::filesystem::(?:__cxx11::)?(?:(" + "|".join(FILESYSTEM_CALLS) + r")\(|"
    r"(directory_iterator|recursive_directory_iterator)::\2\(std::filesystem)")
# Poco's classes that reach a file or folder by name (every member of
# one acts on the name it was made with), and its calls given a name.
POCO_CLASSES = ("File", "FileInputStream", "FileOutputStream", "FileStream", "FileIOS",
                "FileStreamBuf", "DirectoryIterator", "RecursiveDirectoryIterator",
                "SortedDirectoryIterator", "DirectoryWatcher", "TemporaryFile", "SharedLibrary",
                "Glob", "FileChannel", "SimpleFileChannel", "FileStreamFactory")
POCO_SYMBOLS = re.compile(
    r"^Poco::(?:(" + "|".join(POCO_CLASSES) + r")::(?!~)|"
    r"(Process::launch|Util::(?:PropertyFile|XML|IniFile|Json)Configuration)\b)")
# The project's own functions that take a file's name.
PROJECT_CALLS = frozenset(WRAPPERS)
PROJECT_SYMBOL = re.compile(r"^([A-Za-z_]\w*)\(")
# Only these mangled names can demangle into a call looked for.
CXX_CANDIDATE = re.compile(
    r"^_Z.*(?:fstream|filebuf|basic_file|filesystem|4Poco|" +
    "|".join(str(len(n)) + n for n in sorted(PROJECT_CALLS.union(LOOKUP_CALLS))) + ")")


def call_of(symbol, demangled):
    """The call a symbol stands for, or None."""
    if symbol in C_CALLS:
        return C_CALLS[symbol]
    if symbol in PROJECT_CALLS or symbol in LOOKUP_CALLS:
        return symbol
    if demangled is None:
        return None
    if STREAM_SYMBOLS.match(demangled):
        return STREAM
    m = FILESYSTEM_SYMBOLS.match(demangled)
    if m:
        return "std::filesystem::" + (m.group(1) or m.group(2))
    m = POCO_SYMBOLS.match(demangled)
    if m:
        return "Poco::" + (m.group(1) or m.group(2))
    m = PROJECT_SYMBOL.match(demangled)
    if m and (m.group(1) in PROJECT_CALLS or m.group(1) in LOOKUP_CALLS):
        return m.group(1)
    return None


def rodata_texts(path):
    """The identifiers among an ELF object's read-only texts (the names a
    lookup by name can be given)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return set()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def section(i):
        name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        return name, offset, size

    _, names_at, _ = section(shstrndx)
    texts = set()
    for i in range(shnum):
        name, offset, size = section(i)
        end = data.index(b"\0", names_at + name)
        if data[names_at + name:end].startswith(b".rodata"):
            for word in re.findall(rb"[A-Za-z_][A-Za-z0-9_]*(?=\0)", data[offset:offset + size]):
                texts.add(word.decode())
    return texts


def looked_up_calls(obj):
    """The path-taking functions an object that looks names up may reach."""
    return {C_CALLS.get(text, text) for text in rodata_texts(obj)
            if text in C_CALLS or text in PROJECT_CALLS} - {"dlsym", "syscall"}


def read_objects(path):
    """[(program, object)] of the build's list."""
    pairs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            program, _, obj = line.rstrip("\n").partition("\t")
            if obj:
                pairs.append((program, obj))
    return pairs


def object_sources(compile_db, source_dir):
    """{object's absolute path: its source, relative to source_dir when inside}."""
    with open(compile_db, encoding="utf-8") as f:
        entries = json.load(f)
    sources = {}
    for entry in entries:
        directory = entry["directory"]
        output = entry.get("output")
        if output is None:
            words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
            output = words[words.index("-o") + 1] if "-o" in words else None
        if output is None:
            continue
        source = os.path.normpath(os.path.join(directory, entry["file"]))
        rel = os.path.relpath(source, source_dir)
        if rel.startswith(".."):
            rel = os.path.relpath(source, directory)
        sources[os.path.normpath(os.path.join(directory, output))] = rel
    return sources


def undefined_symbols(objects, nm):
    """{object: set of undefined symbols}; objects are read in batches."""
    batches = [objects[i:i + 64] for i in range(0, len(objects), 64)]

    def read(batch):
        done = subprocess.run([nm, "-u", "-A", "-P", "-p"] + batch, capture_output=True,
                              text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{nm} failed: {done.stderr.strip()}")
        found = {obj: set() for obj in batch}
        for line in done.stdout.splitlines():
            name, _, rest = line.rpartition(": ")
            fields = rest.split()
            if name in found and fields:
                found[name].add(fields[0])
        return found

    result = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for found in pool.map(read, batches):
            result.update(found)
    return result


def demangle(symbols):
    """{mangled: demangled} for those that may be stream or filesystem calls."""
    wanted = sorted(s for s in symbols if CXX_CANDIDATE.match(s))
    if not wanted:
        return {}
    done = subprocess.run(["c++filt"], input="\n".join(wanted) + "\n", capture_output=True,
                          text=True, check=True)
    return dict(zip(wanted, done.stdout.splitlines()))


def pairs_found(objects, sources, nm):
    """{(source, call): (program, symbol)} over every object, and the sources."""
    missing = [obj for _, obj in objects if not os.path.exists(obj)]
    if missing:
        raise FileNotFoundError(f"{len(missing)} object(s) not built, as {missing[0]}; "
                                "build the programs first")
    unique = sorted({obj for _, obj in objects})
    symbols = undefined_symbols(unique, nm)
    names = demangle(set().union(*symbols.values()) if symbols else set())
    program_of = {}
    for program, obj in objects:
        program_of.setdefault(obj, program)
    found, seen_sources = {}, set()
    for obj in unique:
        source = sources.get(os.path.normpath(obj), obj)
        seen_sources.add(source)
        calls = {}
        for symbol in sorted(symbols[obj]):
            call = call_of(symbol, names.get(symbol))
            if call:
                calls.setdefault(call, symbol)
        if any(call in LOOKUP_CALLS for call in calls):
            for call in looked_up_calls(obj):
                calls.setdefault(call, "looked up by name")
        for call, symbol in calls.items():
            found.setdefault((source, call), (program_of[obj], symbol))
    return found, seen_sources


def read_list(path):
    rows, problems = {}, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.rstrip("\n")
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            parts = [p.strip() for p in text.split(" | ", 2)]
            if len(parts) != 3 or not all(parts):
                problems.append(f"{path}:{number}: a row is 'file | call | why'")
                continue
            if parts[1] in LOOKUP_CALLS and not re.match(r"resolves [^:]+:", parts[2]):
                problems.append(f"{path}:{number}: a row of a lookup by name says what it "
                                f"resolves: '{parts[0]} | {parts[1]} | resolves NAME, NAME: why'")
            rows[tuple(parts[:2])] = number
    return rows, problems


def text_list_reasons(path):
    """{(file, call): why} of the text check's list, for --rows."""
    reasons = {}
    if not os.path.exists(path):
        return reasons
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = [p.strip() for p in line.rstrip("\n").split(" | ", 4)]
            if len(parts) == 5 and not parts[0].startswith("#"):
                call = parts[1].lstrip("&.")
                if call.startswith("std::") and "fstream" in call:
                    call = STREAM
                known = reasons.setdefault((parts[0], call), [])
                if parts[4] not in known:
                    known.append(parts[4])
    return {pair: "; ".join(whys) for pair, whys in reasons.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objects", required=True)
    parser.add_argument("--compile-db", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--list")
    # LLVM's reads the symbol tables about three times as fast as GNU's.
    parser.add_argument("--nm", default=shutil.which("llvm-nm") or "nm")
    parser.add_argument("--rows", action="store_true")
    args = parser.parse_args()
    source_dir = os.path.abspath(args.source_dir)
    list_path = args.list or os.path.join(source_dir, DEFAULT_LIST)

    objects = read_objects(args.objects)
    try:
        found, seen_sources = pairs_found(objects, object_sources(args.compile_db, source_dir),
                                          args.nm)
    except (FileNotFoundError, RuntimeError) as error:
        print(error)
        return 1
    if args.rows:
        reasons = text_list_reasons(os.path.join(source_dir, TEXT_LIST))
        for source, call in sorted(found):
            print(f"{source} | {call} | {reasons.get((source, call), '<why>')}")
        return 0

    rows, problems = read_list(list_path)
    for (source, call), (program, symbol) in sorted(found.items()):
        if (source, call) not in rows:
            if symbol == call:
                shown = call
            elif symbol == "looked up by name":
                shown = f"{call} ({symbol})"
            else:
                shown = f"{call} (as {symbol})"
            problems.append(f"{source}: {shown} in {program}, which runs as root, is not on the "
                            f"reviewed list; after review, add the row:\n"
                            f"    {source} | {call} | <why the names it reaches are safe for root>")
    for (source, call), number in sorted(rows.items(), key=lambda r: r[1]):
        if source not in seen_sources:
            problems.append(f"{list_path}:{number}: {source} is not linked into a program that "
                            f"runs as root; remove the row '{source} | {call}'")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s). Code that runs as root reaches a name in a folder "
              "another user may write only through platform/dirfd/dirfd_ops.h.")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
