// The INI writer and the data.txt store replace their files whole: the old
// file stays as it was (seen here through a second link to it) and the new
// contents arrive under the name in one step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/data_store.h"
#include "platform/ini_file.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

ino_t inode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(StateFileUsers, IniWritesReplaceTheFileWhole) {
  TempDir dir;
  const std::string path = dir / "index.ini";
  const std::string old_text = "[a]\nk=v\n";
  write_file(path, old_text);
  const std::string before = dir / "before.ini";
  ASSERT_EQ(link(path.c_str(), before.c_str()), 0);

  ASSERT_EQ(IniWriteString("a", "k", "new", path.c_str()), 1);  // rewrites every section
  EXPECT_EQ(read_file(path), "[a]\r\nk=new\r\n");
  EXPECT_EQ(read_file(before), old_text);
  EXPECT_NE(inode_of(path), inode_of(before));

  const std::string second = dir / "second.ini";
  ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
  ASSERT_EQ(IniWriteSection("b", "x=1\0", path.c_str()), 1);  // appends the new section
  EXPECT_EQ(read_file(path), "[a]\r\nk=new\r\n[b]\r\nx=1\r\n");
  EXPECT_EQ(read_file(second), "[a]\r\nk=new\r\n");
  IniFileCacheFreeAll();
}

TEST(StateFileUsers, DataStoreCloseReplacesTheFileWhole) {
  TempDir dir;
  const std::string path = dir / "data.txt";
  const std::string old_text = "LastUpdate=1\n";
  write_file(path, old_text);
  const std::string before = dir / "before.txt";
  ASSERT_EQ(link(path.c_str(), before.c_str()), 0);

  DataStore *store = DataStoreOpen(dir.path().c_str());
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(DataStorePutInt(store, "LastUpdate", 2), 1);
  DataStoreClose(store);
  EXPECT_EQ(read_file(path), "LastUpdate=2\n");
  EXPECT_EQ(read_file(before), old_text);
  EXPECT_NE(inode_of(path), inode_of(before));
}

}  // namespace
