/*
 * Exercises the preload list edits and the library links on a throwaway tree under /tmp, so the
 * system's own list and directories stay untouched. The fixture builds a new tree for each test
 * and describes it in a PreloadHost, and teardown deletes it. The list tests drive
 * preload_list_sync alone, the sync tests go through preload_sync_with, and the last test follows
 * the links through install, repair and removal. Results are judged by return value and by what is
 * then on disk.
 */
#include "daemon/onaccess/preload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", the same as an empty one, so tests check existence
// separately.
std::string read_file(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path &path, const std::string &text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it.
  std::ofstream(path) << text;
}

// A host tree in a temporary directory: etc/ld.so.preload, the library
// directories, and an install whose lib (and lib32) hold the library.
class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/preload_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char *dir : {"etc", "usr/lib/x86_64-linux-gnu", "usr/lib64", "usr/lib/i386-linux-gnu",
                            "usr/lib32", "opt/lib"})
      fs::create_directories(root_ / dir);
    list_ = (root_ / "etc/ld.so.preload").string();
    lib64_ = (root_ / "usr/lib/x86_64-linux-gnu").string();
    lib64_fallback_ = (root_ / "usr/lib64").string();
    lib32_ = (root_ / "usr/lib/i386-linux-gnu").string();
    lib32_fallback_ = (root_ / "usr/lib32").string();
    lib_ = (root_ / "usr/lib").string();
    install_lib_ = (root_ / "opt/lib").string();
    // The host only borrows these pointers. The strings must not change after this point, or the
    // pointers may dangle.
    host_ = {list_.c_str(),
             {lib64_.c_str(), lib64_fallback_.c_str()},
             {lib32_.c_str(), lib32_fallback_.c_str()},
             lib_.c_str()};
    // There is no opt/lib32 yet, so tests start with the 64-bit copy only.
    write_file(root_ / "opt/lib/libtrov_pac.so", "library");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::string list_, lib64_, lib64_fallback_, lib32_, lib32_fallback_, lib_, install_lib_;
  PreloadHost host_;
};

TEST_F(PreloadTest, ListEdits) {
  struct Case {
    const char *what;
    bool exists;
    // Ignored when exists is false, as the list is then not created.
    const char *before;
    bool install;
    int result;
    bool exists_after;
    const char *after;
  };
  const Case cases[] = {
      {"install into a missing list", false, "", true, 1, true, "libtrov_pac.so\n"},
      {"install after a last line without newline", true, "a.so\nb.so", true, 1, true,
       "a.so\nb.so\nlibtrov_pac.so\n"},
      {"install when present anywhere in a line", true, "/x/libtrov_pac.so.1\n", true, 0, true,
       "/x/libtrov_pac.so.1\n"},
      {"remove every line naming it", true, "x.so\n/o/libtrov_pac.so\ny.so\nlibtrov_pac.so\n",
       false, 1, true, "x.so\ny.so\n"},
      {"remove keeps a last line without newline whole", true, "libtrov_pac.so\nz.so", false, 1,
       true, "z.so\n"},
      {"remove the only line deletes the list", true, "libtrov_pac.so\n", false, 1, false, ""},
      {"remove when absent changes nothing", true, "a.so", false, 0, true, "a.so"},
      {"remove from a missing list", false, "", false, 0, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a list, so the result of the case before it cannot leak in.
    // Removing a file that is not there is no error.
    fs::remove(list_);
    if (c.exists) write_file(list_, c.before);
    EXPECT_EQ(preload_list_sync(list_.c_str(), c.install), c.result);
    EXPECT_EQ(fs::exists(list_), c.exists_after);
    if (c.exists_after) {
      EXPECT_EQ(read_file(list_), c.after);
    }
  }
  // The last case left no list, and no edit left a temporary file.
  EXPECT_TRUE(fs::is_empty(root_ / "etc"));
}

TEST_F(PreloadTest, LongLinesStayWhole) {
  // Far longer than a typical line buffer: an edit that read the list in fixed pieces could split
  // this line or lose part of it.
  const std::string long_line(3000, 'a');
  write_file(list_, long_line + "\nlibtrov_pac.so\n");
  EXPECT_EQ(preload_list_sync(list_.c_str(), false), 1);
  EXPECT_EQ(read_file(list_), long_line + "\n");
}

TEST_F(PreloadTest, ListInAMissingDirectoryIsNeverWritten) {
  const std::string list = (root_ / "nowhere/ld.so.preload").string();
  // The replacement goes through a temporary file, which cannot be created here, so the result is
  // 0 and the directory is not made either.
  EXPECT_EQ(preload_list_sync(list.c_str(), true), 0);
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(PreloadTest, SyncNeedsTheLibrary) {
  fs::remove(root_ / "opt/lib/libtrov_pac.so");
  EXPECT_EQ(preload_sync_with(host_, install_lib_.c_str(), true), -1);
  EXPECT_FALSE(fs::exists(list_));
  // Asks about the link itself, because exists() follows links and would also be false for one
  // that points to nothing.
  EXPECT_FALSE(fs::is_symlink(fs::path(lib_) / "libtrov_pac.so"));
}

TEST_F(PreloadTest, SyncInstallsOnceThenRemoves) {
  EXPECT_EQ(preload_sync_with(host_, install_lib_.c_str(), true), 1);
  // The line is already in the list, so a repeated install reports no change and adds no second
  // line.
  EXPECT_EQ(preload_sync_with(host_, install_lib_.c_str(), true), 0);
  EXPECT_EQ(read_file(list_), "libtrov_pac.so\n");
  EXPECT_EQ(preload_sync_with(host_, install_lib_.c_str(), false), 1);
  EXPECT_FALSE(fs::exists(list_));
}

// Without a 32-bit copy the link goes to the plain directory; with one,
// the 32-bit link goes to the 32-bit directory (or the plain one when
// missing) and the other to the 64-bit one (a fallback when the first is
// empty).
TEST_F(PreloadTest, LinksFollowTheCopies) {
  // Links are compared as text, so the expected path keeps its "/../" part and must not be
  // normalised.
  const fs::path source = fs::path(install_lib_) / "../lib/libtrov_pac.so";
  const fs::path source32 = fs::path(install_lib_) / "../lib32/libtrov_pac.so";
  auto target = [](const std::string &dir) {
    const fs::path link = fs::path(dir) / "libtrov_pac.so";
    // Gives "" both when nothing is there and when a regular file has the name.
    return fs::is_symlink(link) ? fs::read_symlink(link).string() : std::string();
  };

  preload_links_sync(host_, install_lib_.c_str(), true);
  EXPECT_EQ(target(lib_), source.string());
  EXPECT_EQ(target(lib64_fallback_), "");

  fs::create_directories(root_ / "opt/lib32");
  write_file(root_ / "opt/lib32/libtrov_pac.so", "32");
  // One file is enough to make the first 64-bit directory the chosen one. The first 32-bit
  // directory stays empty, which sends that link to the fallback.
  write_file(fs::path(lib64_) / "libc.so", "not empty");
  preload_links_sync(host_, install_lib_.c_str(), true);
  EXPECT_EQ(target(lib64_), source.string());
  EXPECT_EQ(target(lib32_fallback_), source32.string()) << "the empty multiarch directory is passed over";

  // A correct link is kept, a wrong one replaced, a regular file left alone.
  const fs::path link64 = fs::path(lib64_) / "libtrov_pac.so";
  struct stat before, after;
  ASSERT_EQ(lstat(link64.c_str(), &before), 0);
  fs::remove(fs::path(lib32_fallback_) / "libtrov_pac.so");
  fs::create_symlink("/elsewhere/libtrov_pac.so", fs::path(lib32_fallback_) / "libtrov_pac.so");
  // The old link has to go first: writing through it would overwrite the install's library and
  // leave the link in place.
  fs::remove(fs::path(lib_) / "libtrov_pac.so");
  write_file(fs::path(lib_) / "libtrov_pac.so", "a real file");
  preload_links_sync(host_, install_lib_.c_str(), true);
  ASSERT_EQ(lstat(link64.c_str(), &after), 0);
  // lstat describes the link and not its target, so an equal inode number indicates that the
  // correct link was not recreated.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(target(lib32_fallback_), source32.string());

  preload_remove_with(host_);
  // Removal takes the regular file in the plain directory too. symlink_status does not follow
  // links, so even a dangling one would be noticed.
  for (const std::string &dir : {lib64_, lib32_fallback_, lib_})
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dir) / "libtrov_pac.so"))) << dir;
}

}  // namespace
