// The stream onto a real share: a private smbd (own configuration, password
// database, lock and state directories) serves a directory on 127.0.0.1 in
// a network namespace of the test's own; the archive must arrive in that
// directory and the mount point must be gone afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/quarantine/zal_smb_stream.h"
#include "daemon/quarantine/cifs_mount.h"
#include "platform/crc32.h"

namespace {

// Serves a temporary directory through a private smbd and runs one upload and one refused mount
// against it. SetUp enters a new network namespace before smbd takes port 445, and registers the
// account before a client logs on with it. The first test drives SetTarget, Open, Write and Close,
// then reads the archive from the served directory, past the mount. The second calls cifs_mount
// directly with a wrong password. TearDown also runs after a skipped or failed SetUp, so it goes
// by the fields to see what there is to undo.
constexpr char kSharePassword[] = "Share-pw-77";
constexpr char kHash[] = "00112233445566778899AABBCCDDEEFF00112233";

// stdin_keep: the input is kept open there (smbd in the foreground ends,
// and ends its process group, when its input closes).
pid_t start(std::vector<std::string> args, const std::string &input = "", int *stdin_keep = nullptr) {
  int in[2];
  if (pipe(in) != 0) return -1;
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    // The child must drop its copy of the write end, or its standard input would never reach end
    // of file.
    close(in[1]);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit leaves without running the test program's own exit
    // handlers in the child.
    _exit(127);
  }
  close(in[0]);
  // The whole input is written before anyone waits for the child, so it has to be short enough for
  // the pipe to take.
  const bool fed = input.empty() || write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  if (stdin_keep)
    *stdin_keep = in[1];
  else
    close(in[1]);
  if (!fed) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// A failed start (pid -1), a failed wait and death by a signal all give -1, so comparing with 0
// catches them too.
int finish(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool port_answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u16>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Where the share source is mounted in this test's own mount namespace, or
// "" when it is not: other tests may mount at the same time, so only this
// namespace's table is looked at.
std::string mount_point_of(const std::string &source) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  // The first two words of a line are the device and the mount point; getline drops the rest, so
  // the next round starts on a new line.
  while (mounts >> device >> point && std::getline(mounts, rest))
    if (device == source) return point;
  return "";
}

bool kernel_has_cifs() {
  std::ifstream in("/proc/filesystems");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The tab and newline make the name match as a whole entry and not as part of a longer one.
  return text.find("\tcifs\n") != std::string::npos || text.find("\tsmb3\n") != std::string::npos;
}

class ShareFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    if (access("/usr/sbin/smbd", X_OK) != 0 || access("/sbin/mount.cifs", X_OK) != 0)
      GTEST_SKIP() << "samba or cifs-utils is not installed";
    // A new network namespace starts with its loopback interface down, hence the ip call that
    // follows. The children started later inherit the namespace.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace";
    ASSERT_EQ(finish(start({"/sbin/ip", "link", "set", "lo", "up"})), 0);
    char pattern[] = "/tmp/smb_share_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char *sub : {"share", "private", "lock", "state", "cache", "pid", "log", "ncalrpc"})
      ASSERT_EQ(mkdir((dir_ + "/" + sub).c_str(), 0700), 0);
    chmod((dir_ + "/share").c_str(), 0777);
    conf_ = dir_ + "/smb.conf";
    std::ofstream(conf_) << "[global]\n"
                            "server role = standalone server\n"
                            "interfaces = lo\nbind interfaces only = yes\nsmb ports = 445\n"
                            "private dir = " << dir_ << "/private\n"
                            "lock directory = " << dir_ << "/lock\n"
                            "state directory = " << dir_ << "/state\n"
                            "cache directory = " << dir_ << "/cache\n"
                            "pid directory = " << dir_ << "/pid\n"
                            "ncalrpc dir = " << dir_ << "/ncalrpc\n"
                            "binddns dir = " << dir_ << "/private\n"
                            "log file = " << dir_ << "/log/smbd.log\n"
                            "passdb backend = tdbsam:" << dir_ << "/private/passdb.tdb\n"
                            "load printers = no\ndisable spoolss = yes\n"
                            "[q]\npath = " << dir_ << "/share\nread only = no\n";
    // With -s smbpasswd reads the new password and its confirmation from standard input, so it is
    // given twice.
    const std::string password_lines = std::string(kSharePassword) + "\n" + kSharePassword + "\n";
    ASSERT_EQ(finish(start({"/usr/bin/smbpasswd", "-c", conf_, "-s", "-a", "root"}, password_lines)), 0);
    smbd_ = start({"/usr/sbin/smbd", "--foreground", "-s", conf_}, "", &smbd_input_);
    // Waits up to 100 times 0.1 s, about ten seconds, for smbd to listen.
    for (int i = 0; i < 100 && !port_answers(445); ++i) usleep(100000);
    ASSERT_TRUE(port_answers(445)) << "smbd did not start";
  }
  void TearDown() override {
    if (smbd_ > 0) {
      kill(smbd_, SIGTERM);
      // smbd gets about five seconds (50 times 0.1 s) to end by itself before SIGKILL.
      for (int i = 0; i < 50 && waitpid(smbd_, nullptr, WNOHANG) == 0; ++i) usleep(100000);
      kill(smbd_, SIGKILL);
      waitpid(smbd_, nullptr, 0);
    }
    if (smbd_input_ >= 0) close(smbd_input_);
    if (!dir_.empty()) {
      ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }
  }
  std::string dir_, conf_;
  pid_t smbd_ = -1;
  int smbd_input_ = -1;
};

TEST_F(ShareFixture, StreamWritesTheArchiveOntoTheShare) {
  if (!kernel_has_cifs()) GTEST_SKIP() << "the kernel offers no CIFS file system";
  std::vector<u8> object(50000);
  // The pattern repeats every 251 bytes, out of step with power-of-two block sizes, so a shifted
  // or repeated block shows up in the comparison.
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<u8>(i % 251);
  const UploadTarget target{"smb://127.0.0.1/q", kHash, "root", kSharePassword, nullptr,
                            crc32_update(object.data(), object.size(), 0),
                            static_cast<u32>(object.size())};
  CZalSmbStream stream;
  char reported[512];
  ASSERT_EQ(stream.SetTarget(&target, reported, sizeof reported), 0);
  ASSERT_EQ(stream.Open(STREAM_MODE_WRITE), 0);
  // Looked up while the share is mounted: after Close the table no longer has the entry, and the
  // path is needed to check that the directory is gone too.
  const std::string mount_point = mount_point_of("//127.0.0.1/q");
  EXPECT_EQ(mount_point.rfind("/tmp/MOUNT_POINT_", 0), 0u) << mount_point;
  ASSERT_EQ(stream.Write(-1, object.data(), object.size()), static_cast<i64>(object.size()));
  ASSERT_EQ(stream.Close(), 0);
  EXPECT_EQ(mount_point_of("//127.0.0.1/q"), "");
  EXPECT_NE(access(mount_point.c_str(), F_OK), 0) << mount_point;
  std::ifstream in(dir_ + "/share/" + kHash + ".zip", std::ios::binary);
  const std::vector<u8> archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The entry's data follows the 30-byte local header and the name: 30 + 40 = 70. With no archive
  // password there is no encryption header in between, and the stored bytes equal the object's.
  const size_t data_at = 30 + strlen(kHash);
  ASSERT_GE(archive.size(), data_at + object.size());
  EXPECT_TRUE(std::equal(object.begin(), object.end(), archive.begin() + static_cast<long>(data_at)));
}

TEST_F(ShareFixture, WrongPasswordLeavesNoMountPoint) {
  if (!kernel_has_cifs()) GTEST_SKIP() << "the kernel offers no CIFS file system";
  char mount_point[4096] = "";
  // The call fills in mount_point even when the mount fails, which lets the test check that this
  // very directory was removed.
  EXPECT_EQ(cifs_mount("127.0.0.1", "q", "root", "wrong", mount_point, sizeof mount_point), CIFS_E_FAILED);
  // Only the call's own mount point is looked at: other tests may mount too.
  EXPECT_EQ(strncmp(mount_point, "/tmp/MOUNT_POINT_", 17), 0) << mount_point;
  EXPECT_NE(access(mount_point, F_OK), 0) << mount_point;
}

}  // namespace
