// Restore targets walked over a tree of directories and links owned by root
// and by another user, inside the root sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "modules/scanner/restore_target.h"

namespace {

// Builds a small tree for each test, with links that differ in owner, in the owner of their
// directory and in the form of their target, then checks which paths the restore functions accept.
// The first test opens the parent and creates the leaf, as a restore would; the second opens
// directories only. Both need root, because the fixture hands a directory and a link to another
// user with chown and lchown.
constexpr uid_t kUser = 65534;

class RestoreTarget : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/run/restore_target_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // mkdtemp creates the directory with mode 0700. It stays root's, so links directly in it meet
    // the rule about the holding directory.
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("user").c_str(), 0755), 0);
    ASSERT_EQ(chown(At("user").c_str(), kUser, kUser), 0);
    Link(base_ + "/real", "abs", 0);
    Link("real", "rel", 0);
    Link("../real", "user/up", 0);  // root's link in a user's directory
    Link(base_ + "/real", "mine", kUser);
    Link("loop", "loop", 0);
    Link(base_ + "/real/exists", "real/link", 0);
    Touch("file");
    Touch("real/exists");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::string At(const std::string &name) const { return base_ + "/" + name; }
  // lchown changes the owner of the link itself, where chown would change that of its target.
  void Link(const std::string &target, const std::string &name, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), At(name).c_str()), 0);
    ASSERT_EQ(lchown(At(name).c_str(), owner, owner), 0);
  }
  void Touch(const std::string &name) {
    const int fd = open(At(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  std::string base_;
};

// Three refusals have different causes: user/up is root's link in a user's directory, mine is a
// user's link in root's directory, and real/link is the leaf, which is never followed. loop leads
// back to itself until the limit on links is reached.
TEST_F(RestoreTarget, FollowsOnlyRootsLinksInRootsDirectoriesAndCreatesNew) {
  struct Case {
    const char *path;  // below the base unless absolute
    uint32_t result;
    const char *made;  // the file then present below the base
  } cases[] = {
      {"real/new", 0, "real/new"},
      {"abs/by-abs", 0, "real/by-abs"},
      {"rel/by-rel", 0, "real/by-rel"},
      {"user/up/new", RESTORE_LINK_REFUSED, nullptr},
      {"mine/new", RESTORE_LINK_REFUSED, nullptr},
      {"loop/new", RESTORE_CANNOT_OPEN, nullptr},
      {"none/new", RESTORE_PATH_NOT_FOUND, nullptr},
      {"file/new", RESTORE_CANNOT_OPEN, nullptr},
      {"real/exists", RESTORE_TARGET_EXISTS, nullptr},
      // Not even root's link is written through at the end.
      {"real/link", RESTORE_LINK_REFUSED, nullptr},
      {"real/..", RESTORE_BAD_ARGUMENT, nullptr},
      {"real/.", RESTORE_BAD_ARGUMENT, nullptr},
      {"real/", RESTORE_BAD_ARGUMENT, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    int dir = -1;
    std::string leaf;
    uint32_t rc = restore_open_parent(At(c.path), &dir, &leaf);
    int out = -1;
    if (rc == 0) {
      rc = restore_create(dir, leaf, &out);
      // The created file has its own descriptor, so the directory can be closed before the file is
      // examined.
      close(dir);
    }
    EXPECT_EQ(rc, c.result);
    if (out >= 0) {
      struct stat st;
      EXPECT_EQ(fstat(out, &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      close(out);
    }
    // The path checked is the one behind the link: abs/by-abs must appear as real/by-abs.
    if (c.made) {
      EXPECT_TRUE(std::filesystem::is_regular_file(At(c.made)));
    }
  }
  struct stat st;
  // Touch left the file empty, so a size of zero shows that nothing was written to it.
  ASSERT_EQ(stat(At("real/exists").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "an existing file stays as it was";
  int dir = -1;
  std::string leaf;
  EXPECT_EQ(restore_open_parent("relative/new", &dir, &leaf), RESTORE_BAD_ARGUMENT);
}

// A directory owned by a user opens without complaint; ownership matters only where a link has to
// be followed.
TEST_F(RestoreTarget, DirectoriesOpenByTheSameRules) {
  struct Case {
    const char *path;
    uint32_t result;
  } cases[] = {
      {"abs", 0},
      {"user", 0},
      {"mine", RESTORE_LINK_REFUSED},
      {"file", RESTORE_CANNOT_OPEN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // A failed open leaves this at -1, so only a directory that was really opened is closed.
    int dir = -1;
    EXPECT_EQ(restore_open_directory(At(c.path), &dir), c.result);
    if (dir >= 0) close(dir);
  }
}

}  // namespace
