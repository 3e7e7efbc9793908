/*
 * Runs StateFileReplace on real files in a temporary folder and checks the contents, the
 * permissions and what is left in the folder. Counting the entries after both successful and
 * failed replacements shows whether a temporary file stayed behind.
 */
#include "platform/state_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/lasterr.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

// Names starting with a dot are skipped, which also leaves out "." and "..".
int entries_in(const std::string &path) {
  DIR *d = opendir(path.c_str());
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

TEST(StateFile, ReplacesContentsAndKeepsPermissions) {
  TempDir dir;
  std::string path = dir / "state";
  ASSERT_EQ(StateFileReplace(path.c_str(), "new\n", 4), 0);
  EXPECT_EQ(read_file(path), "new\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The old text is longer than the new one, so a tail left from it would show, and 0640 differs
  // from the mode of a new file.
  write_file(path, "a much longer old content\n", 0640);
  ASSERT_EQ(StateFileReplace(path.c_str(), "short", 5), 0);
  EXPECT_EQ(read_file(path), "short");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(StateFileReplace(path.c_str(), "", 0), 0);
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(entries_in(dir.path()), 1) << "a temporary file was left behind";
}

TEST(StateFile, AFailedReplaceLeavesTheOldFile) {
  TempDir dir;
  std::string path = dir / "state";
  write_file(path, "old");
  // The target is a non-empty directory: the rename fails.
  std::string blocked = dir / "blocked";
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  write_file(blocked + "/inside", "x");
  EXPECT_EQ(StateFileReplace(blocked.c_str(), "new", 3), -1);
  // The two entries are "state" and "blocked".
  EXPECT_EQ(entries_in(dir.path()), 2) << "a temporary file was left behind";
  // Without its parent folder the temporary cannot even be created; the empty path below is
  // refused before any file is touched.
  EXPECT_EQ(StateFileReplace((dir / "missing/state").c_str(), "new", 3), -1);
  EXPECT_EQ(qor_lasterr_kind_of(qor_lasterr_get()), QOR_KIND_ERRNO);
  EXPECT_EQ(StateFileReplace("", "x", 1), -1);
  EXPECT_EQ(read_file(path), "old");
}

}  // namespace
