/*
 * Checks the transfer calls over local socket pairs: descriptor passing, messages cut short, a
 * closed peer, empty queues and peeking. Both ends live in this process, so a passed descriptor
 * comes back under a new number and can be compared with the one that was sent. Received
 * descriptors belong to the test, which has to close them itself.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_socket.h"

namespace {

// Owns both ends of a connected pair. close_end stores -1 after closing, so the destructor does
// not close that number again.
struct Pair {
  int fd[2] = {-1, -1};
  explicit Pair(int type = SOCK_STREAM) {
    EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd), 0);
  }
  void close_end(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
};

// The count includes the dot entries and the descriptor opendir itself uses, so only the
// difference between two counts means something.
int open_descriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

// Device and inode together identify a file, whatever descriptor number refers to it.
bool same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TEST(SockIo, PassesADescriptorOverALocalSocket) {
  Pair pair;
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);

  ASSERT_EQ(qor_socket_send_fd(pair.fd[0], "hello", 5, 0, pipe_fd[1]), 5);
  char buf[16];
  // -2 is neither a descriptor nor the -1 for none, so a call that left got unwritten would show.
  int got = -2;
  ASSERT_EQ(qor_socket_recv_fd(pair.fd[1], buf, sizeof buf, 0, &got), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_GE(got, 0);
  EXPECT_NE(got, pipe_fd[1]);
  EXPECT_TRUE(same_file(got, pipe_fd[1]));
  EXPECT_TRUE(fcntl(got, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(write(got, "!", 1), 1);
  ASSERT_EQ(read(pipe_fd[0], buf, 1), 1);
  EXPECT_EQ(buf[0], '!');
  close(got);
  close(pipe_fd[0]);
  close(pipe_fd[1]);

  // A message without a descriptor.
  ASSERT_EQ(qor_socket_send(pair.fd[0], "ab", 2, 0), 2);
  got = -2;
  EXPECT_EQ(qor_socket_recv_fd(pair.fd[1], buf, sizeof buf, 0, &got), 2);
  EXPECT_EQ(got, -1);

  pair.close_end(0);
  got = -2;
  EXPECT_EQ(qor_socket_recv_fd(pair.fd[1], buf, sizeof buf, 0, &got), 0);
  EXPECT_EQ(got, -1);
}

TEST(SockIo, AMessageCutShortIsRefusedAndItsDescriptorClosed) {
  // SOCK_SEQPACKET keeps message boundaries, so 10 bytes read into 4 are cut short. A stream would
  // keep the other 6 for the next read.
  Pair pair(SOCK_SEQPACKET);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(qor_socket_send_fd(pair.fd[0], "0123456789", 10, 0, null_fd), 10);
  close(null_fd);
  // Taken after the local copy is closed; the queued message holds its own reference. An equal
  // count at the end shows that the refused descriptor was closed too.
  const int before = open_descriptors();

  char buf[4];
  int got = -2;
  // A peek loses nothing; the descriptor it brings is still handed out.
  ASSERT_EQ(qor_socket_recv_fd(pair.fd[1], buf, sizeof buf, MSG_PEEK, &got), 4);
  ASSERT_GE(got, 0);
  close(got);

  got = -2;
  EXPECT_EQ(qor_socket_recv_fd(pair.fd[1], buf, sizeof buf, 0, &got), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_BUFFER_TOO_SMALL));
  EXPECT_EQ(got, -1);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(SockIo, SendToAGonePeerFailsWithoutSignal) {
  // The default disposition would end the process on SIGPIPE.
  signal(SIGPIPE, SIG_DFL);
  // Lambdas without captures give the different calls one signature. The send_fd case passes
  // descriptor 0, which has to be open for the send to get as far as EPIPE.
  struct Case {
    const char *name;
    ssize_t (*send)(int fd);
  } cases[] = {
      {"send", [](int fd) { return qor_socket_send(fd, "x", 1, 0); }},
      {"send_fd", [](int fd) { return qor_socket_send_fd(fd, "x", 1, 0, 0); }},
      {"send_timeout", [](int fd) { return qor_socket_send_timeout(fd, "x", 1, 0, 1000); }},
      {"sendto", [](int fd) { return qor_socket_sendto(fd, "x", 1, 0, nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.close_end(1);
    EXPECT_EQ(c.send(pair.fd[0]), -1);
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EPIPE));
    EXPECT_EQ(qor_lasterr_code(), QOR_E_BROKEN_PIPE);
  }
}

TEST(SockIo, ReceiveWithoutDataWouldBlock) {
  Pair pair;
  // Nobody writes to this pair, so a blocking receive would never return.
  ASSERT_EQ(qor_socket_set_option(pair.fd[1], QOR_SOCKOPT_NONBLOCK, 1), 0);
  char buf[4];
  EXPECT_EQ(qor_socket_recv(pair.fd[1], buf, sizeof buf, 0), -1);
  EXPECT_EQ(qor_lasterr_code(), QOR_E_WOULD_BLOCK);
  int got = -2;
  EXPECT_EQ(qor_socket_recv_fd(pair.fd[1], buf, sizeof buf, 0, &got), -1);
  EXPECT_EQ(qor_lasterr_code(), QOR_E_WOULD_BLOCK);
  EXPECT_EQ(got, -1);
}

TEST(SockIo, PeekLeavesTheDataInPlace) {
  Pair pair;
  ASSERT_EQ(qor_socket_send(pair.fd[0], "abc", 3, 0), 3);
  char buf[4] = {};
  EXPECT_EQ(qor_socket_recv(pair.fd[1], buf, 3, MSG_PEEK), 3);
  EXPECT_EQ(qor_socket_recv(pair.fd[1], buf, 3, 0), 3);
  EXPECT_STREQ(buf, "abc");
}

TEST(SockIoDeathTest, EmptyBuffersForDescriptorPassingAbort) {
  Pair pair;
  // Needs no start value: the size check aborts before got is written.
  int got;
  char buf[1];
  EXPECT_DEATH(qor_socket_send_fd(pair.fd[0], "x", 0, 0, 0), "");
  EXPECT_DEATH(qor_socket_recv_fd(pair.fd[1], buf, 0, 0, &got), "");
}

}  // namespace
