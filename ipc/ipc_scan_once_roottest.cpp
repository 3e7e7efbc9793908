// A scan request over a connection of its own, against a listener of the
// test published through a discovery block, and without any daemon. The
// daemon program path comes from the environment the folder's root tests
// register.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "ipc/daemon_discovery.h"
#include "ipc/daemon_testing.h"
#include "ipc/ipc_catalogue_testing.h"
#include "ipc/ipc_unpack.h"
#include "platform/qor_socket.h"

using namespace catalogue_testing;
using daemon_testing::abstract;
using daemon_testing::remove_block;
using daemon_testing::write_block;

namespace {

class ScanOnce : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(uu_daemon_filename, nullptr);
    remove_block();
    agent_timeout = 0;
  }
  void TearDown() override { remove_block(); }
};

// Listens on an abstract name, takes one request (and its descriptor) and
// answers it with a scan reply.
class ScanListener {
 public:
  explicit ScanListener(const std::string &name) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name.data(), name.size());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0)
      abort();
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScanListener() {
    Wait();
    close(fd_);
  }
  // Waits until the request is served, so its descriptors are closed again
  // and its fields may be read.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::string request;
  bool got_fd = false;

 private:
  void Serve() {
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    int passed = -1;
    const ssize_t n = qor_socket_recv_fd(conn, buf, sizeof buf, 0, &passed);
    if (n > 0) request.assign(buf, n);
    got_fd = passed != -1;
    if (passed != -1) close(passed);
    std::vector<u32> w = words(IPC_MSG_SCAN, 76);
    w[7] = 201;
    w[10] = 6;
    const std::string reply = frame(w);
    if (write(conn, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) abort();
    close(conn);
  }
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(ScanOnce, ScansOverAConnectionOfItsOwn) {
  const std::string name = "trov-scan-once-" + std::to_string(getpid());
  ScanListener listener(name);
  ASSERT_EQ(write_block(512, abstract(name), DAEMON_PROTOCOL_VERSION), 0);
  pid_t creator = 0;
  ASSERT_NE(daemon_address_from_shm(&creator), nullptr);

  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ipc_scan_outputs out{};
  EXPECT_EQ(ipc_scan_once(kSender, kName, 1, fd | LOOP_SOCKET_FD_CLOSE, "/f", nullptr, nullptr, 0, 0,
                          0, 0, &out),
            0);
  EXPECT_EQ(out.status1, 201u);
  EXPECT_EQ(out.w10, 6u);
  EXPECT_EQ(out.rest, nullptr);
  listener.Wait();  // the listener's own descriptors may take fd's number meanwhile
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed once sent
  ASSERT_GE(listener.request.size(), 92u);
  EXPECT_EQ(word_at(listener.request, 4), IPC_MSG_SCAN | IPC_MSG_FD_FLAG);
  EXPECT_EQ(word_at(listener.request, 28), 0u);  // the descriptor names the file
  EXPECT_TRUE(listener.got_fd);
}

TEST_F(ScanOnce, WithoutADaemonClosesTheDescriptorAndReportsByFlag) {
  const int fds[2] = {open("/dev/null", O_RDONLY | O_CLOEXEC), open("/dev/null", O_RDONLY | O_CLOEXEC)};
  int results[2] = {-1, -1};
  ipc_scan_outputs outs[2];
  // Both wait through the same tries at once.
  std::thread second([&] {
    results[1] = ipc_scan_once(kSender, kName, 1, fds[1] | LOOP_SOCKET_FD_CLOSE, nullptr, nullptr,
                               nullptr, 0, 0, 0, 1, &outs[1]);
  });
  results[0] = ipc_scan_once(kSender, kName, 1, fds[0] | LOOP_SOCKET_FD_CLOSE, nullptr, nullptr,
                             nullptr, 0, 0, 0, 0, &outs[0]);
  second.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fcntl(fds[i], F_GETFD), -1);
    EXPECT_EQ(outs[i].status1, 500u);
    EXPECT_EQ(outs[i].w10, 1u);
    EXPECT_EQ(outs[i].rest, nullptr);
  }
}

}  // namespace
