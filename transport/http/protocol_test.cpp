// The plain byte stream over loopback: connecting by name, a close by the
// peer against a time-out, the scaled time-out seam, and a shutdown from
// another thread that ends a blocked receive.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "transport/http/http_testutil.h"
#include "transport/http/protocol.h"

namespace {

// A listener on 127.0.0.1 that accepts one connection.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 4);
  }
  ~Listener() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
  }
  int Accept() { return peer_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  int port() const { return port_; }

 private:
  int fd_ = -1, peer_ = -1, port_ = 0;
};

TEST(Protocol, ConnectCodes) {
  CTcpProtocol protocol;
  EXPECT_EQ(protocol.Connect("name.invalid", 80), PROTOCOL_NO_ADDRESS);
  EXPECT_EQ(protocol.Connect("127.0.0.1", http_test::free_port()), PROTOCOL_CONNECT_FAILED);
  EXPECT_FALSE(protocol.IsConnected());
}

TEST(Protocol, TimeOutKeepsTheConnectionAPeerCloseEndsIt) {
  protocol_set_second_ms(50);
  Listener listener;
  CTcpProtocol protocol;
  ASSERT_EQ(protocol.Connect("127.0.0.1", listener.port()), PROTOCOL_OK);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  char buf[8];
  EXPECT_EQ(protocol.Receive(buf, sizeof buf, 1), -1);
  EXPECT_TRUE(protocol.IsConnected());
  ASSERT_EQ(send(peer, "ab", 2, 0), 2);
  EXPECT_EQ(protocol.Receive(buf, sizeof buf, 1), 2);
  EXPECT_EQ(protocol.Send("xyz", 3, 1), 3);
  shutdown(peer, SHUT_WR);
  EXPECT_EQ(protocol.Receive(buf, sizeof buf, 1), 0);
  EXPECT_FALSE(protocol.IsConnected());
  protocol_set_second_ms(1000);
}

TEST(Protocol, ShutdownFromAnotherThreadEndsABlockedReceive) {
  Listener listener;
  CTcpProtocol protocol;
  ASSERT_EQ(protocol.Connect("127.0.0.1", listener.port()), PROTOCOL_OK);
  ASSERT_GE(listener.Accept(), 0);
  std::thread stopper([&] {
    usleep(100000);
    protocol.Shutdown();
  });
  char buf[8];
  // A 60-second receive comes back as soon as the socket is shut down.
  EXPECT_LE(protocol.Receive(buf, sizeof buf, 60), 0);
  stopper.join();
  EXPECT_FALSE(protocol.IsConnected());
  protocol.Disconnect();
}

TEST(Protocol, TlsWithoutAServerHandshakeFails) {
  protocol_set_second_ms(50);
  Listener listener;
  CSslProtocol protocol;
  ASSERT_EQ(protocol.Connect("127.0.0.1", listener.port()), PROTOCOL_OK);
  ASSERT_GE(listener.Accept(), 0);
  EXPECT_EQ(protocol.ReceivePending(1), 0);
  EXPECT_EQ(protocol.Send("x", 1, 1), -1);
  protocol_set_second_ms(1000);
}

}  // namespace
