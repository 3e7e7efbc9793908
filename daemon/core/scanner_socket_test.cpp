/*
 * Exercises the listening socket with real sockets and files, on names built from a temporary
 * directory, while an event capture records the warnings. Success is judged from outside, by
 * connecting as a client would and by the type and mode of the socket file; refusal by the result
 * -1, the warning event and what is left on disk. The peer-credential test needs no name and uses
 * a socket pair.
 */
#include "daemon/core/scanner_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "ipc/ipc_testing.h"
#include "platform/qor_file_testutil.h"

namespace {

using ipc_testing::EventCapture;

// The system hands out the lowest unused descriptor, so dup and close reveal the next number to be
// given. The same value before and after a call shows that the call left no descriptor open there.
int lowest_free_fd() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

// Connects with the whole 110-byte address, as clients do, or with an
// address only as long as name.
bool can_connect(const std::string &name, bool whole = true) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, because the trailing NULs count as part of an abstract name when the whole address is
  // passed.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path));
  const socklen_t length =
      whole ? sizeof addr : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), length) == 0;
  close(fd);
  return ok;
}

bool has_event(u32 id) {
  const auto &ids = EventCapture::ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class SockListenUnix : public testing::Test {
 protected:
  // A path of exactly length characters inside the temporary directory.
  std::string PathOfLength(size_t length) {
    // length must be at least the directory's path plus its slash, as the unsigned subtraction
    // would wrap otherwise. With 21 characters up to the slash, a length of 107 adds 86 times 's'.
    std::string path = dir_.path() + "/";
    path += std::string(length - path.size(), 's');
    return path;
  }

  file_test::TempDir dir_;
  EventCapture events_;
};

TEST_F(SockListenUnix, FileSystemNameOf107BindsAnd108IsRefusedWithoutASocket) {
  // 107 characters are the first byte and a tail of 106, exactly kSocketNameTailMax; 108 make a
  // tail of 107, which is refused before a socket is created.
  const std::string longest = PathOfLength(107);
  const int fd = sock_listen_unix(longest.c_str(), 0666);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(can_connect(longest));
  close(fd);

  const std::string too_long = PathOfLength(108);
  const int free_before = lowest_free_fd();
  EXPECT_EQ(sock_listen_unix(too_long.c_str(), 0666), -1);
  EXPECT_TRUE(has_event(0x15100068));
  EXPECT_EQ(lowest_free_fd(), free_before);
  EXPECT_NE(access(too_long.c_str(), F_OK), 0);
}

TEST_F(SockListenUnix, StaleSocketFileIsReplacedAndGetsTheMode) {
  const std::string path = dir_.path() + "/sock";
  const int stale = sock_listen_unix(path.c_str(), 0666);
  ASSERT_GE(stale, 0);
  // Closing a listening socket leaves its file behind, so the path still exists but nobody answers
  // there. The next bind has to clear this state.
  close(stale);
  EXPECT_FALSE(can_connect(path));

  const int fd = sock_listen_unix(path.c_str(), 0640);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(can_connect(path));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

// The mode is the socket file's from its bind on, so it is never set by
// path afterwards; the process's umask neither narrows it nor changes.
TEST_F(SockListenUnix, SocketFileIsCreatedWithTheModeWhateverTheUmask) {
  // Applied to a mode of 0666, this umask would leave 0600, so the first mode shows whether the
  // umask had a say.
  const mode_t saved = umask(077);
  for (const mode_t mode : {mode_t{0666}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    const std::string path = dir_.path() + "/sock" + std::to_string(mode);
    const int fd = sock_listen_unix(path.c_str(), mode);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode);
    close(fd);
  }
  // umask returns the value it replaces: 077 here means that the umask of 0 used for the bind
  // stayed in the binding thread.
  EXPECT_EQ(umask(saved), 077u);
}

TEST_F(SockListenUnix, RegularFileAtThePathIsLeftAndTheBindFails) {
  const std::string path = dir_.path() + "/sock";
  // Not a socket, so the stale-socket removal passes it by and the bind fails on the occupied
  // name.
  file_test::write_file(path, "data");
  EXPECT_EQ(sock_listen_unix(path.c_str(), 0666), -1);
  EXPECT_TRUE(has_event(0x15100015));
  EXPECT_EQ(file_test::read_file(path), "data");
}

// The name is bound from its folder's descriptor: a folder that is a link
// is not followed, and a link at the name is neither followed nor removed.
TEST_F(SockListenUnix, LinksAtTheFolderOrTheNameAreNotFollowed) {
  const std::string elsewhere = dir_.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::string linked_folder = dir_.path() + "/linked";
  ASSERT_EQ(symlink(elsewhere.c_str(), linked_folder.c_str()), 0);
  const std::string link_name = dir_.path() + "/sock";
  ASSERT_EQ(symlink((elsewhere + "/target").c_str(), link_name.c_str()), 0);

  // The first name fails when its folder is opened, the second at the bind, because the link
  // itself occupies the name.
  for (const std::string &name : {linked_folder + "/sock", link_name}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sock_listen_unix(name.c_str(), 0666), -1);
    EXPECT_TRUE(has_event(0x15100015));
  }
  struct stat st;
  EXPECT_NE(lstat((elsewhere + "/sock").c_str(), &st), 0);
  EXPECT_NE(lstat((elsewhere + "/target").c_str(), &st), 0);
  ASSERT_EQ(lstat(link_name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(SockListenUnix, AbstractNameNeverTouchesTheFileSystem) {
  const std::string tail = dir_.path() + "/abstract";
  // The leading NUL selects the abstract namespace; the tail looks like a path only so that a file
  // made by mistake would show up there.
  const std::string name = std::string(1, '\0') + tail;
  const int fd = sock_listen_unix(name.c_str(), 0600);
  ASSERT_GE(fd, 0);
  EXPECT_NE(access(tail.c_str(), F_OK), 0);
  EXPECT_TRUE(can_connect(name));
  // Bound with all 108 bytes: the name without its padding is another one.
  EXPECT_FALSE(can_connect(name, false));
  close(fd);
}

TEST(SockPeerCred, ReportsThePeerProcess) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  uid_t uid = 12345;
  gid_t gid = 12345;
  pid_t pid = 0;
  EXPECT_EQ(sock_peer_cred(pair[0], &uid, &gid, &pid), 0);
  EXPECT_EQ(uid, getuid());
  EXPECT_EQ(gid, getgid());
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(sock_peer_cred(pair[0], nullptr, nullptr, nullptr), 0);
  close(pair[0]);
  close(pair[1]);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid = 0;
  // A pipe is not a socket, so the credential query fails before an output is written and pid
  // keeps its 0.
  EXPECT_EQ(sock_peer_cred(pipe_fds[0], nullptr, nullptr, &pid), -1);
  EXPECT_EQ(pid, 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
