#!/usr/bin/env python3
"""Tests of root_path_calls_check.py: each form of a path-taking call in a
source of code that runs as root fails the check until it has a row
counting it (a further call of a reviewed kind, one through a macro of
another folder too), and the forms that reach no name by path pass it.

Each case is a small source written into a fresh git tree under daemon/,
checked by running the check itself against an empty list."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "root_path_calls_check.py")

# (source, form and key the check must name). The call is on the last line.
FLAGGED = [
    ("std::ifstream in(path, std::ios::binary);", "std::ifstream", "path"),
    ("std::ofstream(name) << text;", "std::ofstream", "name"),
    ("std::fstream file{name, std::ios::in};", "std::fstream", "name"),
    ("std::basic_ofstream<char> out(to);", "std::basic_ofstream", "to"),
    ("std::ifstream in;\nin.open(path);", ".open", "path"),
    ("stream->open(dir + \"/x\", std::ios::app);", ".open", 'dir + "/x"'),
    ("ops->unlink(path);", ".unlink", "path"),
    ("std::filesystem::remove_all(dir);", "std::filesystem::remove_all", "dir"),
    ("namespace fs = std::filesystem;\nfs::copy_file(from, to);",
     "std::filesystem::copy_file", "from"),
    ("using namespace std::filesystem;\nfor (auto &e : directory_iterator(dir)) use(e);",
     "std::filesystem::directory_iterator", "dir"),
    ("std::filesystem::recursive_directory_iterator walk(top);",
     "std::filesystem::recursive_directory_iterator", "top"),
    ("execv(program, argv);", "execv", "program"),
    ("execvp(argv[0], argv);", "execvp", "argv[0]"),
    ("execl(\"/bin/sh\", \"sh\", nullptr);", "execl", '"/bin/sh"'),
    ("posix_spawn(&pid, path, nullptr, nullptr, argv, environ);", "posix_spawn", "path"),
    ("posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);", "posix_spawnp",
     "argv[0]"),
    ("execveat(AT_FDCWD, path, argv, envp, 0);", "execveat", "path"),
    ("getxattr(path, \"user.x\", buf, size);", "getxattr", "path"),
    ("lgetxattr(path, \"user.x\", buf, size);", "lgetxattr", "path"),
    ("setxattr(path, \"user.x\", buf, size, 0);", "setxattr", "path"),
    ("listxattr(path, buf, size);", "listxattr", "path"),
    ("removexattr(path, \"user.x\");", "removexattr", "path"),
    ("bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);", "bind",
     "reinterpret_cast<sockaddr *>(&addr)"),
    ("::connect(fd, addr, len);", "connect", "addr"),
    ("qor_sockaddr_create_unix(name);", "qor_sockaddr_create_unix", "name"),
    ("inotify_add_watch(fd, path, IN_MODIFY);", "inotify_add_watch", "path"),
    ("key_t key = ftok(program, 50);", "ftok", "program"),
    ("qor_unique_name_try(pattern, dst, size, unlink);", "&unlink", "pointer"),
    ("int (*remover)(const char *) = &unlink;", "&unlink", "pointer"),
    ("run({unpack, CreateUniqueFileFromPattern});", "&CreateUniqueFileFromPattern", "pointer"),
    ("CreateUniqueFileFromPattern(pattern, out, sizeof out);", "CreateUniqueFileFromPattern",
     "pattern"),
    ("glob_for_each(expire, &cutoff, \"%s/%s\", data_dir(), \"*.dat\");", "glob_for_each",
     "data_dir()"),
    ("const int fd = qor_mkstemp_path(\"NL\", path, sizeof path, dir);", "qor_mkstemp_path",
     '"NL"'),
    ("StateFileReplace(path, data, size);", "StateFileReplace", "path"),
    ("append_file(from, to);", "append_file", "from"),
    # A call after && was once taken for a declaration.
    ("return ok && stat(path, &st) == 0;", "stat", "path"),
    ("if (dir && chdir(dir) != 0) fail();", "chdir", "dir"),
    # The project's own readers and writers that take a file's name.
    ("XML_SaveElementToFile(doc, root, path.c_str());", "XML_SaveElementToFile", "path.c_str()"),
    ("XML_LoadDocumentFromFile(&doc, path);", "XML_LoadDocumentFromFile", "path"),
    ("cfg_get_section(\"main\", out, size, path);", "cfg_get_section", "path"),
    ("disklog_store_open(path, 0);", "disklog_store_open", "path"),
    ("scanlog_info_from_file(name, path);", "scanlog_info_from_file", "path"),
    ("sysinfo_write_file((dir + \"/x.nfo\").c_str());", "sysinfo_write_file",
     '(dir + "/x.nfo").c_str()'),
]

# Forms that reach no name by path, or are not calls of the system's names.
PASSING = [
    "fgetxattr(fd, \"user.x\", buf, size);",
    "fexecve(fd, argv, envp);",
    "execveat(dir_fd, \"\", argv, envp, AT_EMPTY_PATH);",
    "openat(dir_fd, name, O_RDONLY | O_NOFOLLOW);",
    "dirfd_open_file(dir_fd, name, O_RDONLY, 0, 0);",
    "std::ifstream in;",
    "std::istringstream in(text);",
    "std::filesystem::path p(text);\nauto leaf = p.filename();",
    "reply->servers.remove(entry);",
    "const bool link = is_link(info);\nif (skip && link) return;",
    "M(C, open, RefInteger)",
    "static int bind(void *h, const char *s, void **slot) { return lookup(h, s, slot); }\n"
    "int f(void *h, void **slot) { return bind(h, \"start\", slot); }",
    "// std::ifstream in(path); execv(path, argv);\nconst char *doc = \"unlink(path)\";",
    "qor_set_times(fd, nullptr, &times);",
    "int n = records::unlink(list, entry);",
]


def run_check(source, rows="", files=None):
    with tempfile.TemporaryDirectory() as tree:
        subprocess.run(["git", "init", "-q", tree], check=True)
        for name, text in dict(files or {}, **{"daemon/case.cpp": source}).items():
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "w") as f:
                f.write(text + "\n")
        listed = os.path.join(tree, "rows.txt")
        with open(listed, "w") as f:
            f.write(rows)
        done = subprocess.run([sys.executable, CHECK, tree, listed], capture_output=True,
                              text=True)
        return done.returncode, done.stdout


class RootPathCallsCheck(unittest.TestCase):
    def test_each_form_fails_with_its_file_line_and_a_row_passes_it(self):
        for source, form, key in FLAGGED:
            with self.subTest(source=source):
                line = source.count("\n") + 1
                rc, out = run_check(source)
                self.assertEqual(rc, 1, out)
                self.assertIn(f"daemon/case.cpp:{line}: {form}()", out)
                self.assertIn(f"    daemon/case.cpp | {form} | {key} | 1 | ", out)
                # Every hit of the snippet listed: the check passes.
                rows = "".join(l.strip().replace("<why its folder is root's alone>", "why") +
                               "\n" for l in out.splitlines() if l.startswith("    "))
                rc, out = run_check(source, rows)
                self.assertEqual(rc, 0, out)

    def test_forms_that_reach_no_name_by_path_pass(self):
        for source in PASSING:
            with self.subTest(source=source):
                rc, out = run_check(source)
                self.assertEqual(rc, 0, out)

    def test_a_qualified_call_is_named_once(self):
        for source, form in [("std::filesystem::remove(path);", "std::filesystem::remove"),
                             ("::unlink(path);", "unlink"), ("std::remove(path);", "remove")]:
            with self.subTest(source=source):
                rc, out = run_check(source)
                hits = [l for l in out.splitlines() if l.startswith("daemon/case.cpp:")]
                self.assertEqual(len(hits), 1, out)
                self.assertIn(f": {form}()", hits[0])

    def test_a_row_whose_call_is_gone_fails(self):
        rc, out = run_check("int x;", "daemon/case.cpp | unlink | path | 1 | test folder: root's\n")
        self.assertEqual(rc, 1)
        self.assertIn("no such call any more", out)

    def test_a_row_counts_the_calls_of_its_kind_in_the_file(self):
        reviewed = "void drop_cache() { unlink(path); }\n"
        second = reviewed + "void drop_client(const char *path) { unlink(path); }\n"
        row = "daemon/case.cpp | unlink | path | %d | test folder: root's\n"
        cases = [("the reviewed call", reviewed, 1, 0, None),
                 ("a second call of a reviewed kind", second, 1, 1,
                  "2 calls of unlink() by path (lines 1, 2)"),
                 ("both calls counted", second, 2, 0, None),
                 ("fewer calls than counted", reviewed, 2, 1, "1 such call(s), not 2")]
        for name, source, count, want, message in cases:
            with self.subTest(name):
                rc, out = run_check(source, row % count)
                self.assertEqual(rc, want, out)
                if message:
                    self.assertIn(message, out)

    def test_a_call_through_a_macro_of_another_folder_is_counted_at_each_use(self):
        header = {"include/forget.h": "#define FORGET(p, why) \\\n  unlink(p)"}
        source = "void a() { FORGET(cache, 1); }\nvoid b() { FORGET(client, 2); }"
        rc, out = run_check(source, files=header)
        self.assertEqual(rc, 1, out)
        self.assertIn("daemon/case.cpp:1: unlink() by path", out)
        self.assertIn("    daemon/case.cpp | unlink | cache | 1 | ", out)
        self.assertIn("    daemon/case.cpp | unlink | client | 1 | ", out)
        rc, out = run_check(source, "daemon/case.cpp | unlink | cache | 1 | test cache: root's\n",
                            files=header)
        self.assertEqual(rc, 1, out)
        self.assertIn("daemon/case.cpp:2: unlink() by path", out)
        self.assertNotIn("| cache |", out)

    def test_a_row_without_its_count_is_refused(self):
        rc, out = run_check("void f() { unlink(path); }",
                            "daemon/case.cpp | unlink | path | test folder: root's\n")
        self.assertEqual(rc, 1)
        self.assertIn("a row is 'file | call | key | count | why'", out)


if __name__ == "__main__":
    unittest.main()
