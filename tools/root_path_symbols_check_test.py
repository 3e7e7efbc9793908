#!/usr/bin/env python3
"""Tests of root_path_symbols_check.py: each form of a path-taking call
(the C library's, other libraries', the project's own, a function looked up
by name), compiled by the build's own compilers without optimisation and
optimised with the C library's fortified forms, is reported with its file
until its row is on the list; calls that reach no name by path are not.
Both checks together, on a tree compiled optimised: a further call beside a
reviewed one and a wrapper called through a macro are reported, the
reviewed call is not.

Usage: root_path_symbols_check_test.py C_COMPILER CXX_COMPILER

Each case is a small source written into a fresh folder, compiled into an
object, and checked by running the check itself over a list of those
objects and a compile database naming their sources."""
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "root_path_symbols_check.py")
TEXT_CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "root_path_calls_check.py")
COMPILERS = {}
LEVELS = {"plain": ["-O0"], "optimised": ["-O2", "-D_FORTIFY_SOURCE=2"]}

C_HEADERS = """#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
"""

# (file, the call the check must name, source). C files get C_HEADERS.
FLAGGED = [
    ("fopen64.c", "fopen", "FILE *f(const char *p) { return fopen64(p, \"r\"); }"),
    ("freopen64.c", "freopen",
     "FILE *f(const char *p, FILE *s) { return freopen64(p, \"r\", s); }"),
    ("creat64.c", "creat", "int f(const char *p) { return creat64(p, 0600); }"),
    ("truncate64.c", "truncate", "int f(const char *p) { return truncate64(p, 0); }"),
    ("statvfs64.c", "statvfs",
     "int f(const char *p) { struct statvfs64 st; return statvfs64(p, &st); }"),
    ("nftw64.c", "nftw",
     "static int visit(const char *a, const struct stat64 *b, int c, struct FTW *d) {\n"
     "  (void)a; (void)b; (void)c; (void)d; return 0;\n}\n"
     "int f(const char *p) { return nftw64(p, visit, 4, 0); }"),
    ("glob64.c", "glob", "int f(const char *p, glob64_t *g) { return glob64(p, 0, 0, g); }"),
    ("scandir64.c", "scandir",
     "int f(const char *p, struct dirent64 ***l) { return scandir64(p, l, 0, 0); }"),
    ("scandirat.c", "scandirat",
     "int f(const char *p, struct dirent ***l) { return scandirat(AT_FDCWD, p, l, 0, 0); }"),
    ("mkstemps.c", "mkstemps", "int f(char *p) { return mkstemps(p, 4); }"),
    ("mktemp.c", "mktemp", "char *f(char *p) { return mktemp(p); }"),
    ("tempnam.c", "tempnam", "char *f(const char *p) { return tempnam(p, \"x\"); }"),
    ("shm_open.c", "shm_open", "int f(const char *p) { return shm_open(p, O_RDWR, 0); }"),
    ("sem_open.c", "sem_open", "sem_t *f(const char *p) { return sem_open(p, O_CREAT, 0600, 1); }"),
    ("dlmopen.c", "dlmopen", "void *f(const char *p) { return dlmopen(LM_ID_NEWLM, p, RTLD_NOW); }"),
    ("pathconf.c", "pathconf", "long f(const char *p) { return pathconf(p, _PC_NAME_MAX); }"),
    ("syscall.c", "syscall",
     "long f(const char *p) { return syscall(SYS_openat, AT_FDCWD, p, O_RDONLY); }"),
    ("popen.c", "popen", "FILE *f(const char *p) { return popen(p, \"r\"); }"),
    ("system.c", "system", "int f(const char *p) { return system(p); }"),
    ("at_fdcwd_renamed.c", "unlinkat",
     "enum { kHere = AT_FDCWD };\nint f(const char *p) { return unlinkat(kHere, p, 0); }"),
    ("at_fdcwd_number.c", "openat", "int f(const char *p, int flags) { return openat(-100, p, flags); }"),
    ("macro_call.c", "unlink", "#define DROP(p) unlink(p)\nint f(const char *p) { return DROP(p); }"),
    ("macro_handed_call.c", "rmdir",
     "#define APPLY(op, p) op(p)\nint f(const char *p) { return APPLY(rmdir, p); }"),
    ("pointer_in_braces.cpp", "unlink",
     "#include <unistd.h>\nusing Op = int (*)(const char *);\n"
     "int f(const char *p) { Op op{unlink}; return op(p); }"),
    ("stream_by_factory.cpp", "std::fstream",
     "#include <fstream>\n#include <memory>\n#include <string>\n"
     "std::unique_ptr<std::ifstream> f(const std::string &p) {\n"
     "  return std::make_unique<std::ifstream>(p);\n}"),
    ("stream_by_emplace.cpp", "std::fstream",
     "#include <fstream>\n#include <optional>\n"
     "bool f(const char *p) { std::optional<std::ofstream> o; o.emplace(p); return o->good(); }"),
    ("stream_opened.cpp", "std::fstream",
     "#include <fstream>\n#include <string>\n"
     "bool f(const std::string &p) { std::fstream s; s.open(p); return s.good(); }"),
    ("filesystem_using.cpp", "std::filesystem::remove",
     "#include <filesystem>\nusing std::filesystem::remove;\n"
     "bool f(const std::filesystem::path &p) { return remove(p); }"),
    ("filesystem_inline.cpp", "std::filesystem::status",
     "#include <filesystem>\nbool f(const char *p) { return std::filesystem::exists(p); }"),
    ("filesystem_walk.cpp", "std::filesystem::directory_iterator",
     "#include <filesystem>\nint f(const char *p) {\n  int n = 0;\n"
     "  for (const auto &entry : std::filesystem::directory_iterator(p)) n += !entry.path().empty();\n"
     "  return n;\n}"),
    ("class_with_own_remove.cpp", "remove",
     "#include <cstdio>\nstruct Queue {\n  int n = 0;\n  void remove(int k) { n -= k; }\n};\n"
     "int drop(Queue &q, const char *p) { q.remove(1); return remove(p); }"),
    # The C library's further calls that take a name.
    ("utmpxname.c", "utmpxname", "#include <utmpx.h>\nint f(const char *p) { return utmpxname(p); }"),
    ("fts_open.c", "fts_open",
     "#include <fts.h>\nFTS *f(char *const *p) { return fts_open(p, FTS_PHYSICAL, 0); }"),
    ("spawn_chdir.c", "posix_spawn_file_actions_addchdir_np",
     "#include <spawn.h>\nint f(posix_spawn_file_actions_t *a, const char *p) {\n"
     "  return posix_spawn_file_actions_addchdir_np(a, p);\n}"),
    ("open_tree.c", "open_tree",
     "#include <sys/mount.h>\nint f(const char *p) { return open_tree(AT_FDCWD, p, 0); }"),
    # Other libraries root's programs link.
    ("json_dump_file.c", "json_dump_file",
     "#include <jansson.h>\nint f(json_t *j, const char *p) { return json_dump_file(j, p, 0); }"),
    ("json_load_file.c", "json_load_file",
     "#include <jansson.h>\njson_t *f(const char *p) { return json_load_file(p, 0, 0); }"),
    ("gzopen.c", "gzopen", "#include <zlib.h>\ngzFile f(const char *p) { return gzopen(p, \"rb\"); }"),
    ("poco_file.cpp", "Poco::File",
     "#include <Poco/File.h>\nbool f(const std::string &p) { return Poco::File(p).exists(); }"),
    ("poco_output.cpp", "Poco::FileOutputStream",
     "#include <Poco/FileStream.h>\n"
     "void f(const std::string &p) { Poco::FileOutputStream out(p); out << 1; }"),
    # The project's own functions that take a name, through a macro too.
    ("wrapper_by_macro.c", "qor_file_delete",
     "int qor_file_delete(const char *path, const void *options);\n"
     "#define FORGET(p) qor_file_delete(p, 0)\nint f(const char *p) { return FORGET(p); }"),
    ("project_writer.cpp", "XML_SaveElementToFile",
     "struct _XML_HANDLE;\nstruct _XML_NODE;\n"
     "int XML_SaveElementToFile(_XML_HANDLE *doc, _XML_NODE *element, const char *path);\n"
     "int f(_XML_HANDLE *d, _XML_NODE *e, const char *p) { return XML_SaveElementToFile(d, e, p); }"),
    # A function looked up by name: the lookup, and what it resolves.
    ("lookup.c", "dlsym", "void *f(void *h) { return dlsym(h, \"unlink\"); }"),
    ("lookup.c", "unlink", None),
]

# Calls that reach no name by path: a descriptor's, a member or function of
# our own of a system call's name, and a path's text.
CLEAN = [
    ("descriptor.c", "#include <sys/stat.h>\n"
     "int f(int fd) { struct stat st; return fstat(fd, &st); }"),
    ("own_names.cpp", "namespace ours { int unlink(int x); }\n"
     "struct Queue { void remove(int k); };\n"
     "int f(Queue &q) { q.remove(1); return ours::unlink(1); }"),
    ("path_text.cpp", "#include <filesystem>\n#include <string>\n"
     "std::string f(const char *p) { return std::filesystem::path(p).filename().string(); }"),
]

SOURCES = [(name, source) for name, _, source in FLAGGED if source] + CLEAN


def compile_all(work, level, flags):
    """Compiles every case with flags, one compiler run per language;
    returns the objects' list and compile database, as the build writes
    them."""
    out = os.path.join(work, "obj", level)
    os.makedirs(out)
    objects, database, runs = [], [], {}
    for name, _ in SOURCES:
        path = os.path.join(work, "src", name)
        language = "c" if name.endswith(".c") else "c++"
        command = [COMPILERS[language], "-std=gnu11" if language == "c" else "-std=c++17"] + \
            flags + ["-D_GNU_SOURCE", "-c"]
        runs.setdefault(language, command)
        runs[language] = runs[language] + [path]
        obj = os.path.join(out, os.path.splitext(name)[0] + ".o")
        objects.append("fixture\t" + obj)
        database.append({"directory": work, "file": "src/" + name,
                         "arguments": command + ["src/" + name, "-o", obj], "output": obj})
    compilers = [(command, subprocess.Popen(command, cwd=out, stderr=subprocess.PIPE, text=True))
                 for command in runs.values()]
    for command, compiler in compilers:
        _, errors = compiler.communicate()
        if compiler.returncode != 0:
            raise AssertionError(f"{' '.join(command)}: {errors}")
    objects_file = os.path.join(work, level + ".objects")
    with open(objects_file, "w") as f:
        f.write("\n".join(objects) + "\n")
    database_file = os.path.join(work, level + ".json")
    with open(database_file, "w") as f:
        json.dump(database, f)
    return objects_file, database_file


class SymbolForms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        os.makedirs(os.path.join(cls.work, "src"))
        for name, source in SOURCES:
            with open(os.path.join(cls.work, "src", name), "w") as f:
                f.write((C_HEADERS if name.endswith(".c") else "") + source + "\n")
        with concurrent.futures.ThreadPoolExecutor() as pool:
            built = {level: pool.submit(compile_all, cls.work, level, flags)
                     for level, flags in LEVELS.items()}
            cls.built = {level: job.result() for level, job in built.items()}

    def check(self, level, rows):
        list_path = os.path.join(self.work, "list.txt")
        with open(list_path, "w") as f:
            f.write("".join(" | ".join(row + ("reviewed",) * (3 - len(row))) + "\n"
                            for row in rows))
        objects, database = self.built[level]
        return subprocess.run([sys.executable, CHECK, "--objects", objects, "--compile-db", database,
                               "--source-dir", self.work, "--list", list_path],
                              capture_output=True, text=True)

    def test_every_form_is_reported_with_its_file(self):
        for level in LEVELS:
            done = self.check(level, [])
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            reported = [line for line in done.stdout.splitlines() if line.startswith("src/")]
            for name, call, _ in FLAGGED:
                with self.subTest(name, level=level):
                    self.assertTrue(any(line.startswith(f"src/{name}: {call} ")
                                        for line in reported), done.stdout)
            for name, _ in CLEAN:
                with self.subTest(name, level=level):
                    self.assertFalse([line for line in reported
                                      if line.startswith(f"src/{name}:")], done.stdout)

    def test_reviewed_rows_pass_and_a_row_of_a_file_no_longer_linked_fails(self):
        rows = [("src/" + name, call) + (("resolves unlink: test",) if call == "dlsym" else ())
                for name, call, _ in FLAGGED]
        for level in LEVELS:
            with self.subTest(level):
                done = self.check(level, rows)
                self.assertEqual((done.returncode, done.stdout), (0, ""))
        done = self.check("plain", rows + [("src/gone.c", "unlink")])
        self.assertEqual(done.returncode, 1)
        self.assertIn("src/gone.c is not linked into a program that runs as root", done.stdout)

    def test_rows_take_their_why_from_the_text_checks_list(self):
        os.makedirs(os.path.join(self.work, "tools"), exist_ok=True)
        with open(os.path.join(self.work, "tools", "root_path_calls.txt"), "w") as f:
            f.write("src/popen.c | popen | p | 1 | a reviewed command\n")
        objects, database = self.built["plain"]
        done = subprocess.run([sys.executable, CHECK, "--objects", objects, "--compile-db", database,
                               "--source-dir", self.work, "--rows"], capture_output=True, text=True)
        self.assertIn("src/popen.c | popen | a reviewed command\n", done.stdout)
        self.assertIn("src/system.c | system | <why>\n", done.stdout)

    def test_a_lookup_row_names_what_it_resolves(self):
        rows = [("src/" + name, call) for name, call, _ in FLAGGED]
        done = self.check("plain", rows)
        self.assertEqual(done.returncode, 1)
        self.assertIn("a row of a lookup by name says what it resolves", done.stdout)


class BothChecks(unittest.TestCase):
    """A tree of code that runs as root, compiled optimised, with both
    checks run on it: each new call is reported by one of them, the
    reviewed one by neither."""
    HEADER = ("#include <unistd.h>\nint qor_file_delete(const char *path, const void *options);\n"
              "#define FORGET(p) qor_file_delete(p, nullptr)\n")
    SOURCES = {
        "reviewed.cpp": "void drop_cache(const char *path) { unlink(path); }",
        "second_call.cpp": "void drop_cache(const char *path) { unlink(path); }\n"
                           "void drop_client(const char *path) { unlink(path); }",
        "wrapper_by_macro.cpp": "int drop(const char *path) { return FORGET(path); }",
    }
    TEXT_ROWS = ["daemon/reviewed.cpp | unlink | path | 1 | test cache: root's",
                 "daemon/second_call.cpp | unlink | path | 1 | test cache: root's"]
    SYMBOL_ROWS = ["daemon/reviewed.cpp | unlink | test cache: root's",
                   "daemon/second_call.cpp | unlink | test cache: root's"]

    def test_each_new_call_is_reported_and_the_reviewed_one_is_not(self):
        with tempfile.TemporaryDirectory() as tree:
            subprocess.run(["git", "init", "-q", tree], check=True)
            os.makedirs(os.path.join(tree, "daemon"))
            os.makedirs(os.path.join(tree, "include"))
            with open(os.path.join(tree, "include", "forget.h"), "w") as f:
                f.write(self.HEADER)
            objects, database = [], []
            for name, source in self.SOURCES.items():
                with open(os.path.join(tree, "daemon", name), "w") as f:
                    f.write('#include "forget.h"\n' + source + "\n")
                obj = os.path.join(tree, name + ".o")
                command = [COMPILERS["c++"], "-O2", "-Iinclude", "-c", "daemon/" + name, "-o", obj]
                subprocess.run(command, cwd=tree, check=True)
                objects.append("fixture\t" + obj)
                database.append({"directory": tree, "file": "daemon/" + name,
                                 "arguments": command, "output": obj})
            files = {"objects": "\n".join(objects), "db.json": json.dumps(database),
                     "text.txt": "\n".join(self.TEXT_ROWS), "symbols.txt": "\n".join(self.SYMBOL_ROWS)}
            for name, text in files.items():
                with open(os.path.join(tree, name), "w") as f:
                    f.write(text + "\n")
            text = subprocess.run([sys.executable, TEXT_CHECK, tree, os.path.join(tree, "text.txt")],
                                  capture_output=True, text=True)
            symbols = subprocess.run(
                [sys.executable, CHECK, "--objects", os.path.join(tree, "objects"), "--compile-db",
                 os.path.join(tree, "db.json"), "--source-dir", tree, "--list",
                 os.path.join(tree, "symbols.txt")], capture_output=True, text=True)
        reported = text.stdout + symbols.stdout
        self.assertIn("daemon/second_call.cpp:3: 2 calls of unlink() by path (lines 2, 3)", text.stdout)
        self.assertIn("daemon/wrapper_by_macro.cpp: qor_file_delete", symbols.stdout)
        self.assertNotIn("daemon/reviewed.cpp", reported)


if __name__ == "__main__":
    COMPILERS["c"], COMPILERS["c++"] = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
