// The server connection pool on real datagram sockets. A connected
// datagram socket sends nothing, so no server needs to listen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/dns/res_pool.h"
#include "transport/dns/res_testutil.h"

namespace {

// A resolver with the configured servers 127.0.9.1 and 127.0.9.2.
struct PoolResolver : TestResolver {
  // List() is static, so it can be called while the base class is still being constructed, before
  // any member of this object exists. The list it returns lives until the program ends, so the
  // pointer passed to the base stays valid.
  PoolResolver() : TestResolver(nullptr, List().data(), List().size()) {}
  static const AddrList &List() {
    static const AddrList list = AddrList().ipv4(127, 0, 9, 1).ipv4(127, 0, 9, 2);
    return list;
  }
  res_server *server(int i) { return i == 0 ? r->servers.first : r->servers.first->next; }
};

// A closed descriptor makes getsockopt fail, which gives false. The kernel reuses freed numbers,
// so a test must ask before it opens another socket.
bool IsOpenDatagramSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

TEST(ResPool, ReturnedConnectionIsReused) {
  PoolResolver t;
  // A value the pool does not report, so the later check for 0 proves that success writes *err.
  int err = 5;
  res_conn *c = res_conn_get(t.get(), t.server(0), &err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(c->uses, 1u);
  EXPECT_TRUE(IsOpenDatagramSocket(c->fd));
  // Copied because c may be gone once it has been handed back.
  const int fd = c->fd;
  res_conn_put(t.get(), c);
  EXPECT_EQ(t.get()->idle.size(), 1u);

  // The error pointer is optional, so a null one must be accepted here.
  res_conn *again = res_conn_get(t.get(), t.server(0), nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->fd, fd);
  // The count belongs to the socket and carries over from the first loan: 1, then 2.
  EXPECT_EQ(again->uses, 2u);
  // Another server gets a socket of its own.
  res_conn *other = res_conn_get(t.get(), t.server(1), &err);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->fd, fd);
  res_conn_put(t.get(), other);
  res_conn_put(t.get(), again);
}

TEST(ResPool, SocketClosesAtTheSixteenthUse) {
  PoolResolver t;
  res_conn *c = nullptr;
  int fd = -1;
  // Uses 1 to 15 each end with the socket going back to the idle list, so the same descriptor
  // returns. The put after use 16 finds the count at its limit and closes it.
  for (int use = 1; use <= 16; ++use) {
    c = res_conn_get(t.get(), t.server(0), nullptr);
    ASSERT_NE(c, nullptr);
    if (use == 1) fd = c->fd;
    EXPECT_EQ(c->fd, fd);
    EXPECT_EQ(c->uses, static_cast<u32>(use));
    res_conn_put(t.get(), c);
  }
  EXPECT_EQ(t.get()->idle.size(), 0u);
  // Checked before the next get, which could open a new socket under the same number.
  EXPECT_FALSE(IsOpenDatagramSocket(fd));
  c = res_conn_get(t.get(), t.server(0), nullptr);
  ASSERT_NE(c, nullptr);
  // A fresh socket starts its own count at 1 and does not continue at 17.
  EXPECT_EQ(c->uses, 1u);
  res_conn_put(t.get(), c);
}

TEST(ResPool, IdleLimitClosesTheRest) {
  PoolResolver t;
  t.get()->config.idle_limit = 2;
  res_conn *c[3];
  // All three are taken before any is returned, so the idle list cannot serve the later ones and
  // three sockets are open at once.
  for (auto &conn : c) {
    conn = res_conn_get(t.get(), t.server(0), nullptr);
    ASSERT_NE(conn, nullptr);
  }
  EXPECT_NE(c[0]->fd, c[1]->fd) << "two in flight use two sockets";
  const int last_fd = c[2]->fd;
  // Returned in order, c[0] and c[1] fill the two idle places. c[2] finds no room and is closed,
  // which is why its descriptor was saved beforehand.
  for (auto &conn : c) res_conn_put(t.get(), conn);
  EXPECT_EQ(t.get()->idle.size(), 2u);
  EXPECT_FALSE(IsOpenDatagramSocket(last_fd));
}

TEST(ResPool, MadeUpServersAreNeverPooled) {
  PoolResolver t;
  res_server *made_up = t.server(1);
  // An index of -1 marks a server that is not a configured one. The change is made in this test's
  // own resolver, so other tests do not see it.
  made_up->index = -1;
  res_conn *c = res_conn_get(t.get(), made_up, nullptr);
  ASSERT_NE(c, nullptr);
  const int fd = c->fd;
  res_conn_put(t.get(), c);
  EXPECT_EQ(t.get()->idle.size(), 0u);
  EXPECT_FALSE(IsOpenDatagramSocket(fd));
}

TEST(ResPool, ReloadClosesIdleAndLentConnectionsOnReturn) {
  PoolResolver t;
  // Both are taken before the reload, but only this one is returned, so the reload meets one idle
  // and one lent connection.
  res_conn *idle = res_conn_get(t.get(), t.server(0), nullptr);
  res_conn *lent = res_conn_get(t.get(), t.server(1), nullptr);
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(lent, nullptr);
  // The reload closes the idle connection, so its record must not be read afterwards and the
  // number is kept here.
  const int idle_fd = idle->fd;
  const int lent_fd = lent->fd;
  res_conn_put(t.get(), idle);
  const AddrList list = AddrList().ipv4(127, 0, 9, 3);
  ASSERT_EQ(res_servers_reload(t.get(), list.data(), list.size()), 0);
  EXPECT_FALSE(IsOpenDatagramSocket(idle_fd));
  // The lent record stays valid for its borrower. Only its server link is cleared, since the old
  // server record goes away with the reload.
  EXPECT_EQ(lent->server, nullptr);
  EXPECT_TRUE(IsOpenDatagramSocket(lent_fd));
  // With no server left the connection cannot become idle, so the put closes it although the list
  // has room.
  res_conn_put(t.get(), lent);
  EXPECT_FALSE(IsOpenDatagramSocket(lent_fd));
  EXPECT_EQ(t.get()->idle.size(), 0u);
}

TEST(ResPool, DropClosesAndNullsAreIgnored) {
  PoolResolver t;
  res_conn *c = res_conn_get(t.get(), t.server(0), nullptr);
  ASSERT_NE(c, nullptr);
  const int fd = c->fd;
  res_conn_drop(t.get(), c);
  EXPECT_FALSE(IsOpenDatagramSocket(fd));
  // Dropping must also take the connection out of the in-use tree, not just close the descriptor.
  EXPECT_EQ(t.get()->in_use.size(), 0u);
  res_conn_put(t.get(), nullptr);
  res_conn_drop(t.get(), nullptr);
  res_conn_close_stream(t.get(), nullptr);
}

TEST(ResPool, StreamConnectionsAreNotPooled) {
  // A listening socket on a free loopback port stands in for a server.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  // The port stays 0 from the initialiser, so bind picks a free one and getsockname reads it back
  // below.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // Nothing calls accept: the kernel completes the handshake for a queued connection, which is
  // enough for the connect to succeed.
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);

  PoolResolver t;
  res_server *server = t.server(0);
  // The server record owns its address, so the old one is released before the pointer is
  // overwritten.
  qor_sockaddr_destroy(server->address);
  server->address = qor_sockaddr_resolve("127.0.0.1", ntohs(addr.sin_port), QOR_RESOLVE_NUMERIC);
  res_conn *c = res_conn_open_stream(t.get(), server);
  ASSERT_NE(c, nullptr);
  // Stream sockets skip the loan count and the in-use tree, so both stay at 0 and the connection
  // must go back through res_conn_close_stream.
  EXPECT_EQ(c->uses, 0u);
  EXPECT_EQ(t.get()->in_use.size(), 0u);
  res_conn_close_stream(t.get(), c);
  close(listener);
}

}  // namespace
