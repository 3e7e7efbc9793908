// The deferral file on disk: a missing file reads empty, a write replaces
// the file whole with mode 0600 and leaves no temporary behind, and a file
// that cannot be created is not written.
#include "daemon/tasks/sched_deferral_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/core/scanner_keys.h"

namespace {

// Gives each test its own temporary directory and points the process-wide deferral path into it,
// so reads and writes never touch the real file. The tests then go through the public read and
// write functions and check content, mode and the number of directory entries. TearDown removes
// the data file first, because rmdir accepts only an empty directory.
class DeferralFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sched_defer_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Point(dir_ + "/sched_defer.dat");
  }
  void TearDown() override {
    remove((dir_ + "/sched_defer.dat").c_str());
    rmdir(dir_.c_str());
  }
  void Point(const std::string &path) {
    snprintf(ug_zorvs_daemon_schedfile_deferredtasks,
             sizeof ug_zorvs_daemon_schedfile_deferredtasks, "%s", path.c_str());
  }
  int Entries() {
    int count = 0;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++count;
    closedir(d);
    return count;
  }
  std::string dir_;
};

TEST_F(DeferralFile, ReplacedWholeWithPrivateMode) {
  EXPECT_TRUE(sched_read_deferral_file().empty());
  std::vector<u8> big(200000);
  // The pattern repeats every 256 bytes and the read chunk is not a multiple of that, so a chunk
  // placed wrongly would show. The size takes four reads with data.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7);
  sched_write_deferral_file(big);
  EXPECT_EQ(sched_read_deferral_file(), big);
  struct stat st;
  ASSERT_EQ(stat(ug_zorvs_daemon_schedfile_deferredtasks, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<u8> small = {1, 2, 3};
  sched_write_deferral_file(small);
  EXPECT_EQ(sched_read_deferral_file(), small);
  sched_write_deferral_file({});
  EXPECT_TRUE(sched_read_deferral_file().empty());
  // An empty read could also mean a missing file; the single entry shows that the empty file
  // exists and no temporary is left.
  EXPECT_EQ(Entries(), 1);
}

TEST_F(DeferralFile, MissingDirectoryWritesNothing) {
  Point(dir_ + "/absent/sched_defer.dat");
  sched_write_deferral_file({1, 2, 3});
  EXPECT_TRUE(sched_read_deferral_file().empty());
  EXPECT_EQ(Entries(), 0);
}

}  // namespace
