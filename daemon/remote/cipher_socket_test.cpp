// CipherSocket over real TCP connections on 127.0.0.1.
#include "daemon/remote/cipher_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/remote/aes256.h"
#include "daemon/remote/blowfish.h"
#include "daemon/remote/session_test_util.h"

namespace {

using session_test::Listener;

// Drives CipherSocket from one end of a loopback connection while the test holds the other end,
// usually as a plain descriptor, and so can see the exact bytes on the wire. The cases follow a
// connection's life: connecting, enciphered traffic, refusal without a key, failure, time-outs,
// scratch buffer growth and closing from another thread. Descriptors that were connected or
// attached are closed by CipherSocket, at the latest in its destructor; the test closes the others
// itself.
bool nonblocking(int fd) { return fcntl(fd, F_GETFL) & O_NONBLOCK; }

// The step of 7 gives 3, 10, 17 for seed 3 and repeats only after 256 bytes, so lost or shifted
// bytes show up in a comparison.
std::vector<u8> Bytes(size_t n, u8 seed) {
  std::vector<u8> out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<u8>(seed + i * 7);
  return out;
}

TEST(CipherSocket, ConnectsToNumericAddressesAndCountsTraffic) {
  Listener listener;
  CipherSocket socket;
  char address[32] = "unset";
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port(), address, sizeof address), 0);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_TRUE(socket.IsConnected());
  int peer = listener.Accept();
  std::vector<u8> data = Bytes(100, 1);
  EXPECT_EQ(socket.Send(data.data(), 100, false), 100);
  std::vector<u8> got(100);
  EXPECT_EQ(recv(peer, got.data(), 100, MSG_WAITALL), 100);
  EXPECT_EQ(got, data);
  EXPECT_EQ(send(peer, data.data(), 40, 0), 40);
  EXPECT_EQ(socket.RecvAll(got.data(), 40, false), 40);
  EXPECT_EQ(socket.bytesSent, 100u);
  EXPECT_EQ(socket.bytesReceived, 40u);

  EXPECT_EQ(socket.Close(), 0);
  EXPECT_EQ(socket.Close(), -1);
  EXPECT_EQ(socket.bytesSent, 100u) << "Close keeps the counters";
  close(peer);
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port(), nullptr, 0), 0);
  EXPECT_EQ(socket.bytesSent, 0u) << "Connect starts them again";
  close(listener.Accept());
}

TEST(CipherSocket, ConnectFailures) {
  int port;
  {
    // The inner scope destroys the listener before Connect runs and keeps just its port number, so
    // the connection is expected to be refused.
    Listener closed_again;
    port = closed_again.port();
  }
  CipherSocket socket;
  EXPECT_EQ(socket.Connect("127.0.0.1", port, nullptr, 0), -1);
  EXPECT_EQ(socket.Fd(), -1);
  EXPECT_EQ(socket.Connect(nullptr, port, nullptr, 0), -1);
  EXPECT_EQ(socket.Send("x", 1, false), -1);
}

TEST(CipherSocket, EncipheredExchangeAndEarlyEnd) {
  Listener listener;
  int client, server;
  listener.Pair(&client, &server);
  CipherSocket a, b;
  ASSERT_EQ(a.Attach(client), 0);
  ASSERT_EQ(b.Attach(server), 0);
  a.SetKey("secret");
  b.SetKey("secret");
  EXPECT_EQ(a.Send("", 0, true), 0) << "nothing to send, even enciphered";

  // 37 bytes are four Blowfish blocks of 8 and a tail of 5, so both the block path and the tail
  // path are used.
  const std::vector<u8> plain = Bytes(37, 3);
  EXPECT_EQ(a.Send(plain.data(), 37, true), 37);
  std::vector<u8> got(37);
  EXPECT_EQ(b.RecvAll(got.data(), 37, true), 37);
  EXPECT_EQ(got, plain);

  // Three enciphered bytes, then the end of the stream.
  std::vector<u8> three = {'a', 'b', 'c'};
  Blowfish cipher;
  cipher.SetKey("secret");
  std::vector<u8> wire = three;
  cipher.Encrypt(wire.data(), 3);
  // After Detach the test owns the client descriptor: it can write raw bytes and end the stream
  // itself, and it has to close it at the end.
  EXPECT_EQ(a.Detach(), 0);
  EXPECT_EQ(send(client, wire.data(), 3, 0), 3);
  shutdown(client, SHUT_WR);
  std::vector<u8> ten(10, 0);
  // Ten bytes were asked for and three came before the end; those three are still deciphered, as a
  // tail without a whole block.
  EXPECT_EQ(b.RecvAll(ten.data(), 10, true), 3);
  EXPECT_EQ(std::vector<u8>(ten.begin(), ten.begin() + 3), three);
  EXPECT_TRUE(b.Closed());
  // The end was reported once as a short count; from then on a receive is an error.
  EXPECT_EQ(b.RecvAll(ten.data(), 10, true), -1);
  EXPECT_EQ(b.Send("x", 1, false), -1);
  close(client);
}

TEST(CipherSocket, NewCipherWithoutKeyRefusesEncipheredTraffic) {
  Listener listener;
  int client, server;
  listener.Pair(&client, &server);
  CipherSocket socket;
  ASSERT_EQ(socket.Attach(client), 0);
  socket.SetKey("first");
  // Enciphering stays on from the first SetKey, but the new AES-256 object has no key yet.
  socket.SelectCipher(2);
  u8 data[20] = {1, 2, 3};
  EXPECT_EQ(socket.Send(data, 20, true), -1);
  // The refusal comes before any read. The server has sent nothing, so a receive that went ahead
  // would wait for the time-out.
  EXPECT_EQ(socket.RecvAll(data, 20, true), -1);
  EXPECT_TRUE(socket.IsConnected()) << "a refusal is not a failed stream";
  EXPECT_EQ(socket.Send(data, 3, false), 3);

  socket.SetKey("second");
  std::vector<u8> expected(data, data + 20);
  Aes256 aes;
  aes.SetKey("second");
  aes.Encrypt(expected.data(), 20);
  EXPECT_EQ(socket.Send(data, 20, true), 20);
  EXPECT_EQ(data[0], 1) << "the caller's data stay plain";
  // 3 plain bytes from the earlier send, then 20 enciphered ones: an AES block of 16 and a tail of
  // 4.
  std::vector<u8> got(23);
  EXPECT_EQ(recv(server, got.data(), 23, MSG_WAITALL), 23);
  EXPECT_EQ(std::vector<u8>(got.begin() + 3, got.end()), expected);
  close(server);
}

TEST(CipherSocket, FailedOrClosedRefusesUntilAttach) {
  Listener listener;
  int client, server;
  listener.Pair(&client, &server);
  CipherSocket socket;
  ASSERT_EQ(socket.Attach(client), 0);
  close(server);
  // Writing into a stream the peer reset fails sooner or later.
  std::vector<u8> block(65536, 1);
  int result = 0;
  // The first sends may still succeed, because they just fill local buffers before the reset is
  // noticed. The loop stops at the first -1.
  for (int i = 0; i < 100 && result >= 0; i++) result = socket.Send(block.data(), 65536, false);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(socket.Failed());
  EXPECT_FALSE(socket.IsConnected());
  u8 byte;
  EXPECT_EQ(socket.RecvSome(&byte, 1), -1);
  EXPECT_EQ(socket.Send(&byte, 1, false), -1);

  listener.Pair(&client, &server);
  // Attach closes the failed descriptor before taking the new one, so the test never closes the
  // first client.
  ASSERT_EQ(socket.Attach(client), 0);
  EXPECT_FALSE(socket.Failed());
  EXPECT_EQ(socket.Send("x", 1, false), 1);
  socket.Close();
  EXPECT_EQ(socket.Send("x", 1, false), -1);
  EXPECT_EQ(socket.RecvSome(&byte, 1), -1);
  close(server);
}

TEST(CipherSocket, TimeoutRulesAndAttachBlockingMode) {
  Listener listener;
  CipherSocket socket;
  EXPECT_EQ(socket.TimeoutMs(), CipherSocket::DEFAULT_TIMEOUT_MS);
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port(), nullptr, 0), 0);
  close(listener.Accept());
  // The peer has already closed, but the socket learns of it only through a receive or send, so it
  // still counts as connected.
  EXPECT_EQ(socket.SetTimeout(5), -1) << "refused on a healthy connection";
  EXPECT_EQ(socket.TimeoutMs(), CipherSocket::DEFAULT_TIMEOUT_MS);
  socket.Close();
  EXPECT_EQ(socket.SetTimeout(5), 0);
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port(), nullptr, 0), 0);
  close(listener.Accept());
  EXPECT_EQ(socket.TimeoutMs(), 5000);
  socket.Close();
  EXPECT_EQ(socket.SetTimeout(-2), -1);
  // 3000000 is above the limit of 2147483 seconds.
  EXPECT_EQ(socket.SetTimeout(3000000), -1);

  int client, server;
  listener.Pair(&client, &server);
  ASSERT_FALSE(nonblocking(client));
  ASSERT_EQ(socket.Attach(client), 0);
  EXPECT_TRUE(nonblocking(client)) << "a time-out needs a non-blocking descriptor";
  socket.Close();
  close(server);
  EXPECT_EQ(socket.SetTimeout(-1), 0);
  EXPECT_EQ(socket.TimeoutMs(), -1);
  listener.Pair(&client, &server);
  ASSERT_EQ(socket.Attach(client), 0);
  EXPECT_FALSE(nonblocking(client));
  // The call fails, yet it has already closed the client attached before.
  EXPECT_EQ(socket.Attach(-1), -1);
  close(server);
}

TEST(CipherSocket, ReserveBufferGrowth) {
  CipherSocket socket;
  const int max = CipherSocket::MAX_CIPHER_BUFFER;
  // 1024 is doubled twice to 4096, so the next two requests fit and must return the same pointer.
  u8 *first = socket.ReserveBuffer(0, 3000, 1024, max);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(socket.ReserveBuffer(0, 2000, 1024, max), first);
  EXPECT_EQ(socket.ReserveBuffer(0, 4096, 1024, max), first) << "grown to 4096";
  EXPECT_NE(socket.ReserveBuffer(0, 4097, 1024, max), nullptr);
  // Too large a request is turned down before the existing buffer is freed.
  EXPECT_EQ(socket.ReserveBuffer(0, max + 1, 1024, max), nullptr);

  EXPECT_EQ(socket.ReserveBuffer(1, 10, 0, 100), nullptr) << "no initial size";
  // 1024 doubles to 8192 to cover 5000 and is then cut to 6000, which a request for exactly 6000
  // shows.
  u8 *cut = socket.ReserveBuffer(1, 5000, 1024, 6000);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(socket.ReserveBuffer(1, 6000, 1024, 6000), cut) << "doubling cut at the maximum";
  EXPECT_EQ(socket.ReserveBuffer(1, 6001, 1024, 6000), nullptr);
}

TEST(CipherSocket, WaitReadable) {
  Listener listener;
  int client, server;
  listener.Pair(&client, &server);
  CipherSocket socket;
  EXPECT_EQ(socket.WaitReadable(0), -1) << "no descriptor";
  ASSERT_EQ(socket.Attach(client), 0);
  EXPECT_EQ(socket.WaitReadable(20), 0);
  EXPECT_EQ(send(server, "x", 1, 0), 1);
  EXPECT_EQ(socket.WaitReadable(-1), 1);
  close(server);
}

// A thread blocked in an exchange under the mutex is woken by Close, which
// releases the descriptor only after that thread left the exchange.
TEST(CipherSocket, CloseWakesABlockedReceive) {
  Listener listener;
  int client, server;
  listener.Pair(&client, &server);
  CipherSocket socket;
  // Without a limit and with a silent peer, the receive can end only through Close.
  ASSERT_EQ(socket.SetTimeout(-1), 0);
  ASSERT_EQ(socket.Attach(client), 0);
  std::atomic<bool> inside{false}, finished{false};
  // RecvAll never returns -2, so a result that was not written can be told apart.
  std::atomic<int> result{-2};
  std::thread reader([&] {
    u8 buffer[10];
    socket.Lock();
    // Set after Lock, so Close cannot take the mutex first. Whether or not the receive has begun
    // by then, the shutdown makes it return.
    inside = true;
    result = socket.RecvAll(buffer, 10, false);
    finished = true;
    socket.Unlock();
  });
  while (!inside) std::this_thread::yield();
  EXPECT_EQ(socket.Close(), 0);
  EXPECT_TRUE(finished) << "Close took the mutex only after the exchange ended";
  reader.join();
  // The shutdown looks like an end of stream with no bytes received, not like an error.
  EXPECT_EQ(result, 0);
  // The number may now belong to another file; the socket no longer uses it.
  int pipe_fds[2];
  // pipe takes the lowest free numbers, which makes it likely that the closed one is used again.
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(socket.Send("x", 1, false), -1);
  EXPECT_EQ(write(pipe_fds[1], "y", 1), 1);
  char c = 0;
  EXPECT_EQ(read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(server);
}

}  // namespace
