// The update client's files in a temporary directory: data sections decoded
// to files, sections cut out of version files, unique names, resolved
// names and server roots, and clearing trees that hold links.
#include "update/client/update_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "platform/ini_file.h"
#include "update/client/package_testutil.h"

namespace {

namespace fs = std::filesystem;
using update_test::read_text;
using update_test::TempDir;
using update_test::write_text;

// Runs the file helpers on small inputs and compares both the result code and what is on disk
// afterwards. Tests that need files build them in a temporary directory of their own, and several
// walk a table of rows, with SCOPED_TRACE naming the row that failed. Directory entries are
// counted after the decoding tests to catch temporaries left behind, and those tests drop their
// version file from the INI cache at the end. The later tests also cover name resolution, link
// handling and the copying and clearing of package sets.
TEST(UpdateFiles, DataSectionsDecodeToFiles) {
  TempDir dir;
  const std::string ver = dir.file("upd.ver");
  // data0002 is absent from [two], so joining stops after data0001 and the value of data0003 must
  // not show up in the output.
  write_text(ver,
             "[two]\ndata0000=aGVsbG8g\ndata0001=d29ybGQ=\ndata0003=aWdub3JlZA==\n"
             "[none]\nother=1\n"
             "[bad]\ndata0000=not*base64\n");
  const struct {
    const char *section;
    const char *out;
    int result;
    const char *content;
  } rows[] = {
      {"two", "two.bin", 0, "hello world"},
      {"none", "none.bin", 0, ""},
      {"bad", "bad.bin", 4121, nullptr},
      {"two", "missing/dir/two.bin", 4118, nullptr},
  };
  // The last row fails with 4118 because publishing does not create missing directories: mkstemp
  // cannot make its file in missing/dir.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.out);
    const std::string out = dir.file(row.out);
    EXPECT_EQ(ini_data_section_to_file(row.section, out.c_str(), ver.c_str()), row.result);
    EXPECT_EQ(fs::exists(out), row.content != nullptr);
    if (!row.content) continue;
    EXPECT_EQ(read_text(out), row.content);
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    // Shows that the 0600 mode of the temporary file did not survive into the published one.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
  }
  // The three entries are upd.ver, two.bin and none.bin; the two failing rows add nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
      << "no temporary file is left";
  IniFileCacheRemove(ver.c_str());
}

// A bounded section longer than its bound writes nothing at all.
TEST(UpdateFiles, ABoundedDataSectionPastItsBoundWritesNothing) {
  TempDir dir;
  const std::string ver = dir.file("upd.ver");
  write_text(ver, "[two]\ndata0000=aGVsbG8g\ndata0001=d29ybGQ=\n");  // "hello world"
  const struct {
    u64 bound;
    int result;
  } rows[] = {{11, 0}, {10, 4114}};
  // The text decodes to 11 bytes, so a bound of 11 still passes and 10 is the first to fail.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.bound);
    const std::string out = dir.file("out" + std::to_string(row.bound));
    EXPECT_EQ(ini_data_section_to_bounded_file("two", out.c_str(), ver.c_str(), row.bound),
              row.result);
    EXPECT_EQ(fs::exists(out), row.result == 0);
    if (row.result != 0) continue;
    EXPECT_EQ(read_text(out), "hello world");
  }
  // Two entries remain: upd.ver and out11.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
      << "no temporary file is left";
  IniFileCacheRemove(ver.c_str());
}

TEST(UpdateFiles, RemovingSectionsCutsWholeSections) {
  TempDir dir;
  const std::string big(3000, 'v');
  // The bracket in "b=[2]" stands inside a line, so it must not end the [Middle] section.
  const std::string text = "[FIRST]\na=1\n[Middle]\nb=[2]\nc=" + big + "\n[LAST]\nd=4\n";
  const struct {
    const char *name;
    const char *section;
    int result;
    std::string expected;
  } rows[] = {
      {"a section longer than a read block, name in another case", "MIDDLE", 0,
       "[FIRST]\na=1\n[LAST]\nd=4\n"},
      {"the first section", "first", 0, "[Middle]\nb=[2]\nc=" + big + "\n[LAST]\nd=4\n"},
      {"the last section", "LAST", 0, "[FIRST]\na=1\n[Middle]\nb=[2]\nc=" + big + "\n"},
      {"no such section", "MISSING", 0, text},
      {"a prefix of a section name", "MID", 0, text},
  };
  const std::string path = dir.file("upd.ver");
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // The call edits the file in place, so each row starts from the full text again.
    write_text(path, text);
    EXPECT_EQ(ini_remove_section(row.section, path.c_str()), row.result);
    EXPECT_EQ(read_text(path), row.expected);
  }
  // The file has to exist already; a missing one is an error, unlike a missing section.
  EXPECT_EQ(ini_remove_section("FIRST", dir.file("absent.ver").c_str()), 4113);
}

TEST(UpdateFiles, UniqueNamesNeverNameAnExistingFile) {
  TempDir dir;
  // Every name the pattern can give exists: nothing is returned or touched.
  const std::string full = dir.file("full");
  fs::create_directory(full);
  // Takes all 65536 names, so whichever numbers are drawn, each try meets an existing file.
  for (unsigned n = 0; n <= 0xFFFF; ++n) {
    char name[32];
    snprintf(name, sizeof name, "/u%04X.ver", n);
    const int fd = open((full + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
  }
  // The old content proves that a failed call empties out and does not leave the last name tried.
  char out[4096] = "stale";
  EXPECT_FALSE(CreateUniqueFileFromPattern((full + "/u%04X.ver").c_str(), out, sizeof out));
  EXPECT_STREQ(out, "");
  // Still 65536 entries, so the failed search added none.
  EXPECT_EQ(upd_count_entries(full.c_str(), nullptr), 0x10000);
  // The one byte written above is still there: the file was not truncated by an attempt to create
  // it.
  EXPECT_EQ(read_text(full + "/u0000.ver"), "x");

  // In a fresh directory (created on the way) each name is new.
  const std::string pattern = dir.file("new/sub/upd%04X.zup");
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(CreateUniqueFileFromPattern(pattern.c_str(), out, sizeof out));
    // insert reports false for a name already in the set, so a repeated name fails here.
    EXPECT_TRUE(names.insert(out).second) << out;
    EXPECT_EQ(fs::file_size(out), 0u);
  }
  // Eight bytes cannot hold the directory and the name, so the call fails on the cut name.
  char small[8];
  EXPECT_FALSE(CreateUniqueFileFromPattern(pattern.c_str(), small, sizeof small));
}

TEST(UpdateFiles, ResolvedNamesAndServerRoots) {
  const struct {
    const char *name;
    const char *base;
    const char *root;
    const char *expected;
  } names[] = {
      {"dir/file.zup", "http://host/v1/", "http://host", "http://host/v1/dir/file.zup"},
      {"dir\\file.zup", "http://host/v1/", "http://host", "http://host/v1/dir/file.zup"},
      {"/dir/file.zup", "http://host/v1/", "http://host", "http://host/dir/file.zup"},
      {"/dir/file.zup", "http://host/v1/", nullptr, "/dir/file.zup"},
      {"http://other/file.zup", "http://host/v1/", "http://host", "http://other/file.zup"},
      {"//share/file.zup", "http://host/v1/", "http://host", "//share/file.zup"},
  };
  // Relative names go after base and names with one leading slash after root; without a root the
  // latter stay as they are.
  for (const auto &row : names) {
    SCOPED_TRACE(row.name);
    char name[4096];
    snprintf(name, sizeof name, "%s", row.name);
    EXPECT_TRUE(upd_resolve_file(name, sizeof name, row.base, row.root));
    EXPECT_STREQ(name, row.expected);
  }
  // The result would need 15 characters of base, 8 of name and a zero byte, 24 in all against 16,
  // so the name must come back unchanged.
  char tight[16] = "file.zup";
  EXPECT_FALSE(upd_resolve_file(tight, sizeof tight, "http://host/v1/", nullptr));
  EXPECT_STREQ(tight, "file.zup");

  const struct {
    const char *address;
    const char *root;
    const char *after;
  } roots[] = {
      {"http://host/v1/dir", "http://host", "http://host/v1/dir/"},
      {"http://host", "http://host", "http://host/"},
      {"http://host\\v1\\", "http://host", "http://host/v1/"},
      {"//server/share/dir/", "//server/share", "//server/share/dir/"},
      {"FILE://server/share/dir", "FILE://server/share", "FILE://server/share/dir/"},
      {"host.example/v1", "host.example", "host.example/v1/"},
  };
  // The row with backslashes shows that they are turned before the root is looked for, and
  // addresses already ending in a slash do not get a second one.
  for (const auto &row : roots) {
    SCOPED_TRACE(row.address);
    char address[4096], root[4096] = "stale";
    snprintf(address, sizeof address, "%s", row.address);
    upd_address_root(address, sizeof address, root, sizeof root);
    EXPECT_STREQ(root, row.root);
    EXPECT_STREQ(address, row.after);
  }
}

TEST(UpdateFiles, ClearingTreesRemovesLinksNotTheirTargets) {
  TempDir dir;
  const std::string outside = dir.file("outside"), tree = dir.file("tree");
  fs::create_directories(outside + "/keep");
  write_text(outside + "/file", "precious");
  write_text(outside + "/keep/inner", "precious too");
  fs::create_directories(tree + "/a/b");
  write_text(tree + "/a/b/file", "x");
  write_text(tree + "/top.zup", "x");
  // The links cover three places: a directory link and a file link deep in the tree, and a
  // directory link at the top whose name matches "*.zup".
  fs::create_directory_symlink(outside, tree + "/a/dir_link");
  fs::create_symlink(outside + "/file", tree + "/a/b/file_link");
  fs::create_directory_symlink(outside, tree + "/link.zup");

  // Only direct entries count: a, top.zup and link.zup.
  EXPECT_EQ(upd_count_entries(tree.c_str(), nullptr), 3);
  EXPECT_EQ(upd_count_entries(tree.c_str(), "*.zup"), 2);

  // Matching non-directories go: the link to a directory is one.
  upd_delete_files(tree.c_str(), "*.zup");
  EXPECT_FALSE(fs::exists(tree + "/top.zup"));
  // is_symlink looks at the link itself, while exists would follow it to the directory outside,
  // which is meant to stay.
  EXPECT_FALSE(fs::is_symlink(tree + "/link.zup"));
  EXPECT_TRUE(fs::is_directory(tree + "/a"));

  // A link given as the tree itself is refused.
  fs::create_directory_symlink(outside, dir.file("tree_link"));
  // Following this link would empty the outside directory, so a nonzero result is expected.
  EXPECT_NE(upd_remove_tree(dir.file("tree_link").c_str()), 0);

  EXPECT_EQ(upd_remove_tree(tree.c_str()), 0);
  EXPECT_FALSE(fs::exists(tree));
  // The links inside the tree are gone by now, and the files they led to must still have their
  // content.
  EXPECT_EQ(read_text(outside + "/file"), "precious");
  EXPECT_EQ(read_text(outside + "/keep/inner"), "precious too");
  EXPECT_NE(upd_remove_tree(tree.c_str()), 0) << "nothing left to remove";
}

TEST(UpdateFiles, PackageSetsCopyAndClear) {
  TempDir dir;
  const std::string upd = dir.file("updfiles/");
  for (const char *sub : {"", "continuous/", "preliminary/", "reverse/", "base_nonzups/"}) {
    fs::create_directories(upd + sub);
    // Each package holds the name of its own subdirectory, so a copy that lands in the wrong place
    // shows in its content.
    write_text(upd + sub + "p.zup", sub);
    write_text(upd + sub + "keep.txt", "k");
  }
  EXPECT_EQ(upd_copy_package_sets(upd.c_str(), false, "saved"), 0);
  EXPECT_EQ(read_text(upd + "saved/reverse/p.zup"), "reverse/");
  // Only "*.zup" files belong to a set, so keep.txt is not copied.
  EXPECT_FALSE(fs::exists(upd + "saved/keep.txt"));

  // Without a subdirectory the sets in upd itself go, while those under saved remain for the copy
  // back below.
  upd_delete_package_sets(upd.c_str(), nullptr);
  EXPECT_FALSE(fs::exists(upd + "p.zup"));
  EXPECT_FALSE(fs::exists(upd + "base_nonzups/p.zup"));
  EXPECT_TRUE(fs::exists(upd + "continuous/keep.txt"));

  EXPECT_EQ(upd_copy_package_sets(upd.c_str(), true, "saved"), 0);
  EXPECT_EQ(read_text(upd + "continuous/p.zup"), "continuous/");
  upd_delete_package_sets(upd.c_str(), "saved");
  EXPECT_EQ(upd_count_entries((upd + "saved").c_str(), "*.zup"), 0);

  fs::create_directories(upd + "temp");
  fs::create_directories(upd + "oldfiles/sub");
  write_text(upd + "temp/a.dat", "");
  write_text(upd + "temp/a.txt", "");
  write_text(upd + "oldfiles/old", "");
  upd_delete_temp(upd.c_str());
  upd_clear_oldfiles(upd.c_str());
  // a.txt is the one entry left, since only "*.dat" files are deleted there.
  EXPECT_EQ(upd_count_entries((upd + "temp").c_str(), nullptr), 1);
  EXPECT_EQ(upd_count_entries((upd + "oldfiles").c_str(), nullptr), 1) << "directories stay";

  // The three calls share one target: the first creates x/y and the file, the second fails because
  // it exists, and the third may replace it.
  EXPECT_TRUE(upd_copy_file((upd + "temp/a.txt").c_str(), (upd + "x/y/z.txt").c_str(), 0));
  EXPECT_FALSE(upd_copy_file((upd + "temp/a.txt").c_str(), (upd + "x/y/z.txt").c_str(), 0));
  EXPECT_TRUE(upd_copy_file((upd + "temp/a.txt").c_str(), (upd + "x/y/z.txt").c_str(), 1));
  EXPECT_TRUE(upd_file_exists((upd + "x/y/z.txt").c_str()));
  EXPECT_FALSE(upd_file_exists((upd + "x/y").c_str()));
  EXPECT_TRUE(upd_dir_exists((upd + "x/y").c_str()));
}

}  // namespace
