// Publishing the discovery block against blocks left by others, and the
// scanner's socket that clients reach through it. Each test program runs in
// a private IPC namespace with its own daemon path.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "daemon/core/discovery_block.h"
#include "daemon/core/scanner_socket.h"
#include "ipc/daemon_testing.h"
#include "ipc/ipc_testing.h"
#include "platform/qor_file_testutil.h"

using daemon_testing::block_key;
using daemon_testing::remove_block;
using daemon_testing::unique_name;
using ipc_testing::EventCapture;

namespace {

// Exercises publishing with real shared memory, forked creator processes and real sockets. Each
// test starts and ends without a block; it plants one through BlockCreator or publishes its own,
// then looks at the segment's status, its bytes and the captured events. The socket tests publish
// before they open the listener, because scanner_socket_open takes no argument and works from the
// name in the block.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new daemon_testing::DaemonPath);

bool has_event(u32 id) {
  const auto &ids = EventCapture::ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

i64 pid_field(const char *block) {
  // Copied out because offset 332 is not a multiple of 8, so the field is not aligned for an i64.
  i64 pid;
  memcpy(&pid, block + DAEMON_BLOCK_PID_AT, sizeof pid);
  return pid;
}

shmid_ds segment_status() {
  shmid_ds ds{};
  const int id = shmget(block_key(), 0, 0);
  // ADD_FAILURE does not leave the function, so the caller goes on with a zeroed or partly filled
  // status and the test still fails.
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) ADD_FAILURE() << "no block";
  return ds;
}

// A process that creates a 512-byte block under uid and lives until the
// object goes (or, with stay false, ends at once).
class BlockCreator {
 public:
  BlockCreator(uid_t uid, bool stay) {
    const key_t key = block_key();
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end, or its read on hold_ would never see
      // the end of the pipe and Reap would wait forever.
      close(hold_[1]);
      // The group goes first: once the user id has changed, the process may no longer change its
      // groups. The segment then has uid as its creator.
      if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(1);
      const int id = shmget(key, DAEMON_BLOCK_SIZE, IPC_CREAT | IPC_EXCL | 0644);
      char c = id >= 0 ? 'y' : 'n';
      // With stay set, this read blocks until the parent closes hold_[1], then returns 0.
      if (write(ready[1], &c, 1) != 1 || (stay && read(hold_[0], &c, 1) < 0)) _exit(1);
      _exit(0);
    }
    // Without this close, the read below would hang if the child died before writing; now it
    // returns 0 and created_ stays false.
    close(ready[1]);
    close(hold_[0]);
    char c = 'n';
    created_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    // The child has to be reaped, not just ended: a zombie still answers kill(pid, 0), and the
    // block would count as owned by a live process.
    if (!stay) Reap();
  }
  ~BlockCreator() { Reap(); }
  bool Created() const { return created_; }
  pid_t Pid() const { return pid_; }

 private:
  void Reap() {
    // -1 marks a child already reaped, so the destructor after an early Reap neither closes nor
    // waits again.
    if (hold_[1] < 0) return;
    close(hold_[1]);
    hold_[1] = -1;
    waitpid(pid_, nullptr, 0);
  }

  pid_t pid_;
  int hold_[2];
  bool created_ = false;
};

class DiscoveryBlock : public testing::Test {
 protected:
  void SetUp() override { remove_block(); }
  void TearDown() override { remove_block(); }

  std::string Image(const std::string &sock_path) {
    std::string image(DAEMON_BLOCK_SIZE, '\0');
    discovery_block_image(image.data(), sock_path.c_str(), "en_US", getpid());
    return image;
  }

  EventCapture events_;
};

TEST_F(DiscoveryBlock, ImageHoldsNameVersionLanguageAndPid) {
  // Filled with 'x' so that the zeros expected below must have been written by the call.
  std::string image(DAEMON_BLOCK_SIZE, 'x');
  discovery_block_image(image.data(), "/run/trov.sock", std::string(80, 'l').c_str(), 4242);
  EXPECT_EQ(image.substr(0, 16), std::string("\0/run/trov.sock\0", 16));
  EXPECT_EQ(image.substr(16, 240), std::string(240, '\0'));
  // The version 0x010205 with its low byte first, then zeros up to the language field at 268.
  EXPECT_EQ(image.substr(256, 12), std::string("\x05\x02\x01\0\0\0\0\0\0\0\0\0", 12));
  // 80 characters are cut to 63, which leaves the last byte of the field for the NUL.
  EXPECT_EQ(image.substr(268, 64), std::string(63, 'l') + '\0');
  EXPECT_EQ(pid_field(image.data()), 4242);
  EXPECT_EQ(image.substr(340), std::string(DAEMON_BLOCK_SIZE - 340, '\0'));

  char name[8];
  // Size 8 leaves 7 bytes after the leading NUL: six characters and a closing NUL, so the length
  // is 1 + 6 = 7.
  EXPECT_EQ(build_socket_name(name, sizeof name, "/a/longer/path"), 7);
  EXPECT_EQ(std::string(name, 8), std::string("\0/a/lon\0", 8));
  EXPECT_EQ(build_socket_name(name, 1, "/a"), 0);
}

TEST_F(DiscoveryBlock, PublishedBlockLeadsTheClientToTheSocket) {
  const std::string path = unique_name("trov-scanner");
  ASSERT_EQ(shm_block_publish(Image(path).c_str()), 0);
  const int listener = scanner_socket_open();
  ASSERT_GE(listener, 0);

  pid_t creator = 0;
  const char *copy = daemon_address_from_shm(&creator);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(creator, getpid());
  // The first byte is the NUL that marks an abstract name; the path starts behind it.
  EXPECT_EQ(std::string(copy + 1), path);
  EXPECT_EQ(segment_status().shm_perm.mode & 0777, 0644);
  const int fd = daemon_connect_try(1, nullptr);
  ASSERT_GE(fd, 0);
  pid_t peer = 0;
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(sock_peer_cred(accepted, nullptr, nullptr, &peer), 0);
  EXPECT_EQ(peer, getpid());
  close(accepted);
  close(fd);
  close(listener);
}

TEST_F(DiscoveryBlock, BlockOfADeadCreatorIsReplaced) {
  BlockCreator crashed(0, false);
  ASSERT_TRUE(crashed.Created());
  ASSERT_EQ(shm_block_publish(Image(unique_name("trov-dead")).c_str()), 0);
  EXPECT_TRUE(has_event(0x15100030));
  EXPECT_EQ(segment_status().shm_cpid, getpid());
  EXPECT_EQ(pid_field(shm_block_address()), getpid());
}

TEST_F(DiscoveryBlock, LiveRootCreatorKeepsItsBlock) {
  BlockCreator scanner(0, true);
  ASSERT_TRUE(scanner.Created());
  EXPECT_EQ(shm_block_publish(Image(unique_name("trov-second")).c_str()), 1);
  EXPECT_EQ(segment_status().shm_cpid, scanner.Pid());
  EXPECT_FALSE(has_event(0x15100030));
}

TEST_F(DiscoveryBlock, BlockOfAnotherUserIsReplacedWhileItLives) {
  // This creator is alive, so only its user id, which is not 0, lets the block be replaced.
  BlockCreator squatter(65534, true);
  ASSERT_TRUE(squatter.Created());
  ASSERT_EQ(shm_block_publish(Image(unique_name("trov-squat")).c_str()), 0);
  EXPECT_TRUE(has_event(0x15100030));
  const shmid_ds ds = segment_status();
  EXPECT_EQ(ds.shm_cpid, getpid());
  EXPECT_EQ(ds.shm_perm.cuid, 0u);
}

TEST_F(DiscoveryBlock, RegularFileAtThePathMakesTheScannerListenOnAFallbackName) {
  file_test::TempDir dir;
  const std::string path = dir.path() + "/scanner.sock";
  file_test::write_file(path, "not a socket");
  ASSERT_EQ(shm_block_publish(Image(path).c_str()), 0);
  // A file-system name this time.
  char name[DAEMON_BLOCK_NAME_SIZE] = {};
  // The path starts at byte 0, without the leading NUL, so it names a file.
  memcpy(name, path.c_str(), path.size());
  shm_block_set_socket_name(name);

  const int listener = scanner_socket_open();
  ASSERT_GE(listener, 0);
  const std::string fallback = shm_block_address();
  // The fallback is the path, a dot and then digits only; the scanner wrote it into the block,
  // where the client below finds it.
  ASSERT_EQ(fallback.compare(0, path.size() + 1, path + "."), 0) << fallback;
  EXPECT_EQ(fallback.find_first_not_of("0123456789", path.size() + 1), std::string::npos);
  EXPECT_EQ(file_test::read_file(path), "not a socket");
  pid_t creator = 0;
  ASSERT_NE(daemon_address_from_shm(&creator), nullptr);
  const int fd = daemon_connect_try(1, nullptr);
  EXPECT_GE(fd, 0);
  close(fd);
  close(listener);
}

TEST_F(DiscoveryBlock, ScannerEndsWith71WhenNoNameBinds) {
  file_test::TempDir dir;
  ASSERT_EQ(shm_block_publish(Image("unused").c_str()), 0);
  char name[DAEMON_BLOCK_NAME_SIZE] = {};
  const std::string missing = dir.path() + "/missing/scanner.sock";
  memcpy(name, missing.c_str(), missing.size());
  shm_block_set_socket_name(name);
  // This style runs the test again from its start in a new process, so the child publishes its own
  // block and sets the name before it reaches the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(scanner_socket_open(), testing::ExitedWithCode(71), "");
}

}  // namespace
