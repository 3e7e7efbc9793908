// Whether a path may be used by name: folders and links on the way that
// another user could change are refused, ours are taken.
#include "platform/dirfd/dirfd_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class DirfdPathRootOnly : public testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/dirfd_path_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
    ASSERT_EQ(chmod(base, 0700), 0);
    Folder("own", 0700);
    Folder("shared", 0777);
    Folder("sticky", 01777);
    Folder("sticky/own", 0700);
    Folder("own/deep", 0755);
    ASSERT_EQ(symlink((base_ + "/own").c_str(), (base_ + "/to_own").c_str()), 0);
    ASSERT_EQ(symlink("shared", (base_ + "/to_shared").c_str()), 0);
    // Relative targets that step back, as /var/run -> ../run does.
    ASSERT_EQ(symlink("../../own", (base_ + "/own/deep/up_to_own").c_str()), 0);
    ASSERT_EQ(symlink("../../shared", (base_ + "/own/deep/up_to_shared").c_str()), 0);
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + base_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  void Folder(const std::string &name, mode_t mode) {
    const std::string path = base_ + "/" + name;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  std::string base_;
};

TEST_F(DirfdPathRootOnly, FoldersAndLinksAnotherUserCouldChangeAreRefused) {
  struct Case {
    const char *name;
    bool folders_to_make;
    int expected_errno;  // 0: taken
  };
  const Case cases[] = {
      {"own/file", false, 0},
      {"own/deep/file", false, 0},
      {"own", false, 0},  // the folder itself, in ours
      {"shared/file", false, EACCES},
      {"shared/sub/file", false, EACCES},
      {"sticky/own/file", false, 0},  // sticky on the way, ours at the end
      {"sticky/file", false, EACCES},  // a sticky folder is shared at the end
      {"to_own/deep/file", false, 0},
      {"to_shared/file", false, EACCES},
      {"own/missing/more/file", false, ENOENT},
      {"own/missing/more/file", true, 0},
      {"shared/missing/file", true, EACCES},
      {"own/../shared/file", false, EINVAL},
      {"own/deep/up_to_own/deep/file", false, 0},
      {"own/deep/up_to_shared/file", false, EACCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base_ + "/" + c.name;
    errno = 0;
    const int rc = dirfd_path_root_only(path.c_str(), c.folders_to_make);
    if (c.expected_errno == 0) {
      EXPECT_EQ(rc, 0) << strerror(errno);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.expected_errno);
    }
  }
}

TEST_F(DirfdPathRootOnly, AFolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  ASSERT_EQ(chown((base_ + "/own/deep").c_str(), 65534, 65534), 0);
  EXPECT_EQ(dirfd_path_root_only((base_ + "/own/deep/file").c_str(), false), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(dirfd_path_root_only((base_ + "/own/file").c_str(), false), 0);
}

}  // namespace
