/*
 * Runs directory creation, removal and reading, glob listing and stream lists, mostly against real
 * files in temporary directories. Return values are checked together with the last error, which is
 * set to a known value beforehand where a call must replace it or leave it alone. The glob tests
 * drain a handle through list_glob, while the stream walk is fed a hand-built attribute value and
 * so needs no file that carries one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/lasterr.h"
#include "platform/qor_file_internal.h"
#include "platform/qor_file_testutil.h"
#include "platform/qor_path.h"

namespace {

using file_test::TempDir;
using file_test::write_file;

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(QorDir, CreateWithMissingParents) {
  TempDir dir;
  // The trailing slash makes the first parent "a/b/c" itself, so the leaf is made by the recursion
  // and not by the outer call.
  std::string path = dir / "a/b/c/";
  EXPECT_EQ(qor_dir_create(&path[0]), 0);
  EXPECT_TRUE(is_dir(dir / "a/b/c"));
  EXPECT_EQ(qor_dir_create(&path[0]), 0) << "existing";

  write_file(dir / "a/file", "");
  std::string file = dir / "a/file";
  EXPECT_EQ(qor_dir_create(&file[0]), 0) << "an existing entry of that name";
  // A plain file in the middle of the path gives ENOTDIR, not ENOENT, so creation stops at once
  // without trying any parent.
  std::string below = dir / "a/file/c";
  EXPECT_EQ(qor_dir_create(&below[0]), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, ENOTDIR));
  std::string under_file = dir / "a/file/x/y";
  EXPECT_EQ(qor_dir_create(&under_file[0]), -1);

  std::string leaf = dir / "a/b/c";
  EXPECT_EQ(qor_dir_remove(leaf.c_str()), 0);
  EXPECT_FALSE(is_dir(leaf));
  // "a" still holds "b" and "file", so rmdir refuses it.
  EXPECT_EQ(qor_dir_remove((dir / "a").c_str()), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, ENOTEMPTY));
}

TEST(QorDir, ReadSkipsDotEntriesAndFillsInfo) {
  TempDir dir;
  write_file(dir / "one", "1");
  write_file(dir / "two", "22");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  // The link's target does not exist: the entry is listed, but asking for its status fails.
  ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
  qor_dir *d = qor_dir_open(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  std::map<std::string, qor_file_info> seen;
  char *name;
  qor_file_info info;
  // A marker value: if the failed status of "dangling" leaked into the last error, the check
  // inside the loop would see it.
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOT_FOUND);
  while (qor_dir_read(d, &name, &info) == 0) {
    seen[name] = info;
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_NOT_FOUND))
        << "an entry whose status fails still reads without an error";
  }
  // Error number 0 tells the end of the directory from a real read failure, since both return
  // nonzero.
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, 0)) << "the end";
  EXPECT_EQ(qor_dir_close(d), 0);
  // The four are "one", "two", "sub" and "dangling"; letting the dot entries through would make
  // six.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen["one"].size, 1);
  EXPECT_EQ(seen["two"].size, 2);
  EXPECT_EQ(seen["two"].flags, QOR_FILE_REGULAR);
  EXPECT_EQ(seen["sub"].flags, QOR_FILE_DIRECTORY);
  EXPECT_EQ(seen["dangling"].size, -1);

  EXPECT_EQ(qor_dir_close(nullptr), 0);
  EXPECT_EQ(qor_dir_open((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, ENOENT));
}

// Drains a glob into names and, if asked, sizes in the same order. A pattern that cannot be opened
// gives an empty list.
std::vector<std::string> list_glob(const std::string &pattern, std::vector<i64> *sizes = nullptr) {
  std::vector<std::string> names;
  qor_glob *g = qor_glob_open(pattern.c_str());
  if (!g) return names;
  char *name;
  qor_file_info info;
  while (qor_glob_read(g, &name, &info) == 0) {
    names.push_back(name);
    if (sizes) sizes->push_back(info.size);
  }
  // Reading past the end must go on failing, and null outputs are accepted there.
  EXPECT_EQ(qor_glob_read(g, nullptr, nullptr), -1);
  qor_glob_close(g);
  return names;
}

TEST(QorGlob, ListsSortedMatches) {
  TempDir dir;
  write_file(dir / "ndl2.dat", "22");
  write_file(dir / "ndl10.dat", "1");
  write_file(dir / "ndl1.dat", "");
  write_file(dir / "other.txt", "");
  std::vector<i64> sizes;
  // The order is by character, not by number: "ndl10.dat" comes before "ndl2.dat" because '1'
  // sorts before '2'.
  EXPECT_EQ(list_glob(dir / "ndl*.dat", &sizes),
            (std::vector<std::string>{"ndl1.dat", "ndl10.dat", "ndl2.dat"}));
  // Each file has a different length, so a size paired with the wrong name would show up here.
  EXPECT_EQ(sizes, (std::vector<i64>{0, 1, 2}));
  EXPECT_EQ(qor_glob_open((dir / "*.none").c_str()), nullptr);
  EXPECT_EQ(qor_glob_close(nullptr), 0);
}

TEST(QorGlob, DescriptorNameIsOneUnexaminedEntry) {
  // The entry comes back whether or not descriptor 987 is open, and its name is just the last
  // component.
  qor_glob *g = qor_glob_open("/dev/fd/987");
  ASSERT_NE(g, nullptr);
  char *name;
  qor_file_info info;
  ASSERT_EQ(qor_glob_read(g, &name, &info), 0);
  EXPECT_STREQ(name, "987");
  EXPECT_EQ(qor_glob_read(g, &name, &info), -1);
  qor_glob_close(g);
}

TEST(QorStreamList, PlainFileHasNone) {
  TempDir dir;
  write_file(dir / "f", "x");
  std::string path = dir / "f";
  // Starts from own code 0, so the end-of-list code checked below must come from the open itself.
  qor_lasterr_set(QOR_KIND_OWN, 0);
  EXPECT_EQ(qor_stream_list_open(&path[0], nullptr), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_EOF));
  EXPECT_EQ(qor_stream_list_close(nullptr), 0);
}

TEST(QorStreamList, WalksTheNamesOfTheAttribute) {
  // 300 characters is more than the usual 255-byte limit on file names, so a name buffer of that
  // size would not do.
  const std::string long_name(300, 'L');
  std::string value = std::string("first") + '\0' + long_name + '\0' + "Zone.Identifier";
  char *buf = static_cast<char *>(malloc(value.size()));
  memcpy(buf, value.data(), value.size());  // the last name without its NUL
  // The two trailing slashes must be dropped before the colon is added: "file.doc//" with "first"
  // gives "file.doc:first".
  qor_stream_list *list = qor_stream_list_from_value("/mnt/win/file.doc//", buf, value.size());
  ASSERT_NE(list, nullptr);
  char *full, *stream;
  std::vector<std::string> fulls, streams;
  while (qor_stream_list_next(list, &full, &stream) == 0) {
    fulls.push_back(full);
    streams.push_back(stream);
  }
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_EOF));
  EXPECT_EQ(streams, (std::vector<std::string>{"first", long_name, "Zone.Identifier"}));
  EXPECT_EQ(fulls[0], "/mnt/win/file.doc:first");
  EXPECT_EQ(fulls[1], "/mnt/win/file.doc:" + long_name);
  EXPECT_EQ(fulls[2], "/mnt/win/file.doc:Zone.Identifier");
  qor_stream_list_close(list);
}

}  // namespace
