// Opening a peer's path as root with the peer's rights: exactly what that
// user with its own groups may read, never a FIFO or a device, never what
// the scanner's capabilities would reach, and the thread's own rights back
// afterwards.
#include "daemon/scan/peer_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kSharedGroup = 4242;

PeerCredentials peer(std::vector<gid_t> groups) {
  PeerCredentials credentials;
  credentials.known = true;
  credentials.uid = kNobody;
  credentials.gid = kNobody;
  credentials.groups = std::move(groups);
  return credentials;
}

class PeerOpen : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/peer-open-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string File(const char *name, mode_t mode, gid_t group = 0) {
    const std::string path = dir_ + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "content", 7), 7);
    EXPECT_EQ(fchown(fd, 0, group), 0);
    EXPECT_EQ(fchmod(fd, mode), 0);
    close(fd);
    return path;
  }

  std::string dir_;
};

TEST_F(PeerOpen, OpensExactlyWhatThePeerMayRead) {
  const std::string secret = File("secret", 0600);
  const std::string readable = File("readable", 0644);
  const std::string shared = File("shared", 0640, kSharedGroup);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  PeerCredentials unknown = peer({});
  unknown.known = false;
  struct Case {
    const char *what;
    std::string path;
    PeerCredentials credentials;
    int error;  // 0: opened
  };
  const Case cases[] = {
      {"root's 0600 file", secret, peer({}), EACCES},
      {"a file others may read", readable, peer({}), 0},
      {"a file of a group the peer holds", shared, peer({kSharedGroup}), 0},
      {"a file of a group the peer does not hold", shared, peer({}), EACCES},
      {"a missing file", dir_ + "/missing", peer({}), ENOENT},
      {"a folder", dir_, peer({}), 0},
      // Neither is ever opened: a FIFO nobody writes would hold the open.
      {"a FIFO", fifo, peer({}), EINVAL},
      {"a device", "/dev/zero", peer({}), EINVAL},
      // Another root process's memory map: only the scanner's capabilities
      // would reach it.
      {"a root process's map", "/proc/1/maps", peer({}), EACCES},
      {"unknown credentials", readable, unknown, EACCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    struct stat status{};
    errno = 0;
    const int fd = peer_open(c.path.c_str(), c.credentials, &status);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << strerror(errno);
      struct stat opened;
      ASSERT_EQ(fstat(fd, &opened), 0);
      EXPECT_EQ(opened.st_ino, status.st_ino);
      EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
    }
    // The thread is root again: it reads root's file.
    EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
    const int again = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
  }
}

TEST_F(PeerOpen, LooksUpWithoutOpening) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const std::string hidden = dir_ + "/hidden";
  ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
  const std::string inside = hidden + "/file";
  ASSERT_EQ(rename(File("file", 0644).c_str(), inside.c_str()), 0);
  struct stat status{};
  EXPECT_EQ(peer_stat(fifo.c_str(), peer({}), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  errno = 0;
  EXPECT_EQ(peer_stat(inside.c_str(), peer({}), &status), -1);
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
