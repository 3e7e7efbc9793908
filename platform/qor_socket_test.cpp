/*
 * Checks the socket layer against real kernel sockets: loopback streams and datagrams, creation
 * from layer flags, options, and local stream sockets. The loopback tests start at listen_on,
 * which binds port 0 and returns an address carrying the port the kernel picked, and clients then
 * connect or send to it. Descriptors and addresses sit in small owners, so an ASSERT that leaves a
 * test early still releases them. The last error is read straight after the failing call, before
 * another call can replace it.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/lasterr.h"
#include "platform/qor_socket.h"

namespace {

struct AddrDeleter {
  void operator()(_qor_sockaddr_t_ *a) const { qor_sockaddr_destroy(a); }
};
using Addr = std::unique_ptr<_qor_sockaddr_t_, AddrDeleter>;

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, and the second close could hit a descriptor opened in between.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Only the port is wanted; buf just receives the host text that comes with it.
int port_of(const _qor_sockaddr_t_ *a) {
  char buf[64];
  int port = -1;
  qor_sockaddr_to_string(a, buf, sizeof buf, &port);
  return port;
}

// A bound, listening socket on host with an ephemeral port.
Addr listen_on(const char *host, u32 type, Fd *fd) {
  Addr any(qor_sockaddr_resolve(host, 0, QOR_RESOLVE_NUMERIC | QOR_RESOLVE_PASSIVE | type));
  EXPECT_TRUE(any);
  if (!any) return nullptr;
  fd->fd = qor_socket_create_for(any.get());
  EXPECT_GE(fd->fd, 0);
  EXPECT_EQ(qor_socket_set_option(fd->fd, QOR_SOCKOPT_REUSEADDR, 1), 0);
  EXPECT_EQ(qor_socket_bind(fd->fd, any.get()), 0);
  // Datagram sockets have no accept queue, and listen would fail on them.
  if (type == QOR_RESOLVE_STREAM) {
    EXPECT_EQ(qor_socket_listen(fd->fd, 8), 0);
  }
  // The bind used port 0, so the real port is known only from the socket's own name. The result is
  // resolved again without the passive flag, ready for connect or sendto.
  Addr bound(qor_socket_getsockname(fd->fd));
  EXPECT_TRUE(bound);
  return Addr(qor_sockaddr_resolve(host, port_of(bound.get()), QOR_RESOLVE_NUMERIC | type));
}

class LoopbackTest : public ::testing::TestWithParam<const char *> {};

TEST_P(LoopbackTest, StreamConnectAcceptAndTransfer) {
  Fd listener;
  Addr addr = listen_on(GetParam(), QOR_RESOLVE_STREAM, &listener);
  ASSERT_TRUE(addr);
  Fd client(qor_socket_create_for(addr.get()));
  ASSERT_GE(client.fd, 0);
  // The kernel completes the connection into the listener's queue, so connecting before accepting
  // works on a single thread.
  ASSERT_EQ(qor_socket_connect_timeout(client.fd, addr.get(), 5000), 0);

  _qor_sockaddr_t_ *peer_raw = nullptr;
  Fd conn(qor_socket_accept_timeout(listener.fd, &peer_raw, 5000));
  Addr peer(peer_raw);
  ASSERT_GE(conn.fd, 0);
  ASSERT_TRUE(peer);
  Addr client_name(qor_socket_getsockname(client.fd));
  // The peer that accept reports must be the client's own local address.
  EXPECT_EQ(qor_sockaddr_compare(peer.get(), client_name.get()), 0);

  for (int fd : {listener.fd, client.fd, conn.fd}) EXPECT_TRUE(cloexec(fd));
  // Nothing in this test sets V6ONLY, so this checks the state in which the layer leaves an IPv6
  // socket.
  if (addr->family == AF_INET6) {
    int v6only = 0;
    socklen_t len = sizeof v6only;
    ASSERT_EQ(getsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
    EXPECT_EQ(v6only, 1);
  }

  // More than the socket buffers hold, so the sends have to wait.
  std::vector<char> out(4 << 20);
  // Keeps the low byte of i * 7, so i = 37 gives 259 and is stored as 3. The pattern repeats only
  // after 256 bytes, which makes most misplaced chunks visible in the final comparison.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
  std::vector<char> in;
  // Has to run beside the sender, which would otherwise fill the buffers and time out. Until the
  // join, only this thread touches in.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = qor_socket_recv_timeout(conn.fd, buf, sizeof buf, 0, 10000);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
    }
  });
  EXPECT_EQ(qor_socket_send_timeout(client.fd, out.data(), out.size(), 0, 10000),
            static_cast<ssize_t>(out.size()));
  // Ends the client's sending side, so the reader gets 0 and leaves its loop. Without it the join
  // would last until the 10000 ms receive timeout.
  EXPECT_EQ(qor_socket_shutdown(client.fd, 1), 0);
  reader.join();
  EXPECT_EQ(in, out);
}

TEST_P(LoopbackTest, DatagramsCarryTheSenderAddress) {
  Fd server;
  Addr addr = listen_on(GetParam(), QOR_RESOLVE_DGRAM, &server);
  ASSERT_TRUE(addr);
  Fd client(qor_socket_create_for(addr.get()));
  ASSERT_GE(client.fd, 0);
  ASSERT_EQ(qor_socket_sendto(client.fd, "ping", 4, 0, addr.get()), 4);

  char buf[16];
  _qor_sockaddr_t_ *from_raw = nullptr;
  ASSERT_EQ(qor_socket_recvfrom(server.fd, buf, sizeof buf, 0, &from_raw), 4);
  Addr from(from_raw);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The client is bound to the wildcard address by its first send.
  Addr client_name(qor_socket_getsockname(client.fd));
  char text[64];
  EXPECT_STREQ(qor_sockaddr_to_string(from.get(), text, sizeof text, nullptr), GetParam());
  // Only the ports can be compared: the server sees a loopback address, the client's own name
  // holds the wildcard.
  EXPECT_EQ(port_of(from.get()), port_of(client_name.get()));

  ASSERT_EQ(qor_socket_sendto(server.fd, "pong", 4, 0, from.get()), 4);
  EXPECT_EQ(qor_socket_recvfrom(client.fd, buf, sizeof buf, 0, nullptr), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST_P(LoopbackTest, ConnectToAClosedPortIsRefused) {
  Addr addr;
  {
    // Leaving this scope closes the listener, so addr names a port that was just in use and now
    // has nobody listening.
    Fd gone;
    addr = listen_on(GetParam(), QOR_RESOLVE_STREAM, &gone);
    ASSERT_TRUE(addr);
  }
  Fd timed(qor_socket_create_for(addr.get()));
  EXPECT_EQ(qor_socket_connect_timeout(timed.fd, addr.get(), 5000), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, ECONNREFUSED));

  // The plain connect must report the same refusal as the timed one. It gets a fresh socket, so
  // the first failed attempt cannot influence it.
  Fd plain(qor_socket_create_for(addr.get()));
  EXPECT_EQ(qor_socket_connect(plain.fd, addr.get()), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, ECONNREFUSED));
}

// Runs each of the three loopback tests once per address, six runs in all.
INSTANTIATE_TEST_SUITE_P(Ipv4AndIpv6, LoopbackTest, ::testing::Values("127.0.0.1", "::1"));

TEST(Socket, CreateFromLayerFlags) {
  struct Case {
    u32 flags;
    int domain, type;
  } cases[] = {
      {QOR_AF_INET | QOR_SOCK_STREAM, AF_INET, SOCK_STREAM},
      {QOR_AF_INET6 | QOR_SOCK_DGRAM, AF_INET6, SOCK_DGRAM},
      {QOR_AF_UNIX | QOR_SOCK_STREAM, AF_UNIX, SOCK_STREAM},
      {QOR_AF_UNIX | QOR_SOCK_DGRAM, AF_UNIX, SOCK_DGRAM},
  };
  for (const Case &c : cases) {
    Fd fd(qor_socket_create(c.flags));
    ASSERT_GE(fd.fd, 0);
    EXPECT_TRUE(cloexec(fd.fd));
    int value = 0;
    socklen_t len = sizeof value;
    // Asks the kernel what it really created. SO_TYPE leaves out creation flags such as
    // SOCK_CLOEXEC, so a plain comparison with the type works.
    ASSERT_EQ(getsockopt(fd.fd, SOL_SOCKET, SO_DOMAIN, &value, &len), 0);
    EXPECT_EQ(value, c.domain);
    ASSERT_EQ(getsockopt(fd.fd, SOL_SOCKET, SO_TYPE, &value, &len), 0);
    EXPECT_EQ(value, c.type);
  }
}

// A socket type without an address family is a caller's mistake and ends the process instead of
// returning -1.
TEST(SocketDeathTest, CreateWithoutFamilyAborts) {
  EXPECT_DEATH(qor_socket_create(QOR_SOCK_STREAM), "");
}

TEST(Socket, OptionsAndTheirFailures) {
  Fd fd(qor_socket_create(QOR_AF_INET6 | QOR_SOCK_STREAM));
  ASSERT_GE(fd.fd, 0);

  ASSERT_EQ(qor_socket_set_option(fd.fd, QOR_SOCKOPT_NONBLOCK, 1), 0);
  EXPECT_TRUE(fcntl(fd.fd, F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(qor_socket_set_option(fd.fd, QOR_SOCKOPT_NONBLOCK, 0), 0);
  EXPECT_FALSE(fcntl(fd.fd, F_GETFL) & O_NONBLOCK);

  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(qor_socket_set_option(fd.fd, QOR_SOCKOPT_REUSEADDR, 1), 0);
  ASSERT_EQ(getsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(qor_socket_set_option(fd.fd, QOR_SOCKOPT_V6ONLY, 0), 0);
  ASSERT_EQ(getsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, &len), 0);
  EXPECT_EQ(value, 0);

  // Plants a recognisable last error: an unknown option must return -1 and leave that value alone.
  qor_lasterr_set(QOR_KIND_RESULT, 4242);
  EXPECT_EQ(qor_socket_set_option(fd.fd, 7, 1), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 4242));

  // A successful query also writes the last error, here errno 0, and so replaces the planted
  // value.
  EXPECT_EQ(qor_socket_get_error(fd.fd), 0);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, 0));

  // Valid shutdown directions are 0 to 2, so 3 is refused with EINVAL.
  EXPECT_EQ(qor_socket_shutdown(fd.fd, 3), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EINVAL));

  EXPECT_EQ(qor_socket_get_error(-1), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EBADF));
  EXPECT_EQ(qor_socket_close(-1), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EBADF));
}

TEST(Socket, LocalStreamSocketsConnectAndAcceptWithoutPeer) {
  // A leading NUL is Linux's form for an abstract name, which leaves no file to remove. The
  // process id keeps parallel runs apart.
  const std::string name = std::string(1, '\0') + "qor-socket-test-" + std::to_string(getpid());
  Addr addr(qor_sockaddr_create_unix(name.c_str()));
  Fd listener(qor_socket_create(QOR_AF_UNIX | QOR_SOCK_STREAM));
  ASSERT_EQ(qor_socket_bind(listener.fd, addr.get()), 0);
  // Linux refuses a local connect once the queue is longer than the backlog. With backlog 0 the
  // first client passes (0 > 0 is false) and the second does not (1 > 0).
  ASSERT_EQ(qor_socket_listen(listener.fd, 0), 0);
  Addr bound(qor_socket_getsockname(listener.fd));
  EXPECT_EQ(qor_sockaddr_compare(bound.get(), addr.get()), 0);

  Fd first(qor_socket_create(QOR_AF_UNIX | QOR_SOCK_STREAM));
  ASSERT_EQ(qor_socket_connect_timeout(first.fd, addr.get(), 1000), 0);

  // The listener's queue is full: the would-block answer must not pass
  // for a connection.
  Fd second(qor_socket_create(QOR_AF_UNIX | QOR_SOCK_STREAM));
  EXPECT_EQ(qor_socket_connect_timeout(second.fd, addr.get(), 1000), -1);

  // Only the first client is queued, so the accepted socket must be its other end; the byte sent
  // below confirms it.
  Fd conn(qor_socket_accept(listener.fd, nullptr));
  ASSERT_GE(conn.fd, 0);
  EXPECT_TRUE(cloexec(conn.fd));
  ASSERT_EQ(qor_socket_send(first.fd, "x", 1, 0), 1);
  char c = 0;
  EXPECT_EQ(qor_socket_recv(conn.fd, &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
}

}  // namespace
