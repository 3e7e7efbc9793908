// Scan requests by path from a client without privileges: the scanner opens
// the file with that client's file-system identity, so a file the client
// cannot read is refused instead of being read by the scanner for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "daemon/dispatch/scanner_testing.h"

namespace {

using namespace scanner_testing;

constexpr uid_t kOtherUser = 65534;
constexpr u32 kOndemand = 0x2000100;

// An on-demand request naming path, without descriptor.
std::string path_request(const std::string &path) {
  std::vector<u32> words(23, 0);
  words[1] = 4;
  words[2] = 9;
  words[3] = kOndemand;
  words[4] = 92;
  words[7] = 92 + 6;
  return frame(words, std::string("bench") + '\0' + path + '\0');
}

class ScanRequestPeer : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/trov-scan-peer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string MakeFile(const char *name, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "data", 4), 4);
    close(fd);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  Scanner scanner_{1, 0, 0};
  std::string dir_;
};

TEST_F(ScanRequestPeer, PathIsOpenedWithTheClientsIdentity) {
  struct Case {
    const char *what;
    std::string path;
    uid_t uid;
    bool refused;
  };
  const Case cases[] = {
      {"private file, other user", MakeFile("private", 0600), kOtherUser, true},
      {"readable file, other user", MakeFile("readable", 0644), kOtherUser, false},
      {"missing file, other user", dir_ + "/missing", kOtherUser, false},
      {"private file, root", dir_ + "/private", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = request_as(scanner_, c.uid, path_request(c.path));
    ASSERT_FALSE(reply.words.empty());
    EXPECT_EQ(reply.Word(1), 4u);
    EXPECT_EQ(reply.Word(2), 9u);
    if (c.refused) {
      EXPECT_EQ(reply.Word(5), 24u);  // the error record follows the header
      EXPECT_EQ(error_record(reply).id, 0x1510007Bu);
    } else {
      // Answered as a scan reply (scanning is off in these settings).
      EXPECT_EQ(reply.Word(0), 76u);
      EXPECT_EQ(reply.Word(7), 100u);
    }
  }
}

}  // namespace
