// Several threads send on one loop socket while the loop reads the other
// end: every message arrives whole, in each sender's order, with its
// descriptor, and every descriptor flagged to close is closed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ipc/loop_socket.h"
#include "ipc/loop_testing.h"

using loop_testing::LoopTest;
using loop_testing::Pipe;

namespace {

// Each sender numbers its messages and fills them from a known pattern, so Checker, running in the
// reader's callback, can judge framing, order and content from the bytes alone. It stops the loop
// when all messages are in or the stream can no longer be followed.
class LoopSocketStressTest : public LoopTest {};

constexpr int kSenders = 4;
constexpr u32 kMessages = 1500;
constexpr u32 kFdEvery = 37;

struct Header {
  u32 total;  // header and payload
  u32 sender;
  u32 seq;
  u32 has_fd;
};

// Neighbouring bytes differ by one, so a lost or shifted byte shows. Sender 1, message 2 starts
// with 31 + 14 = 45; larger sums wrap at 256.
u8 pattern(u32 sender, u32 seq, size_t i) { return static_cast<u8>(sender * 31 + seq * 7 + i); }

struct Checker {
  ERunLoop *loop;
  u32 next_seq[kSenders] = {};
  u32 done = 0;
  u32 fds = 0;
  int faults = 0;

  void Take(LoopSocket *socket) {
    buffer *in = socket->ReadBuffer();
    // One read may bring several messages or only part of one; an incomplete rest stays in the
    // buffer for the next call.
    while (BufferLength(in) >= sizeof(Header)) {
      Header h;
      memcpy(&h, BufferData(in), sizeof h);
      // A total below the header's size would make the payload length wrap around, and a bad
      // sender would index past next_seq. Neither leaves a way to find the next message.
      if (h.total < sizeof h || h.sender >= kSenders) {
        ++faults;
        loop->Stop();
        return;
      }
      if (BufferLength(in) < h.total) return;
      const auto *payload = reinterpret_cast<const u8 *>(BufferData(in)) + sizeof h;
      if (h.seq != next_seq[h.sender]++) ++faults;
      for (size_t i = 0; i < h.total - sizeof h; ++i) {
        if (payload[i] != pattern(h.sender, h.seq, i)) {
          ++faults;
          break;
        }
      }
      if (h.has_fd) {
        // A descriptor is sent with the oldest unsent bytes, so it has arrived by the time its
        // message is whole. All are duplicates of one pipe end, so it does not matter which one is
        // taken.
        const int fd = socket->TakeReceivedFd();
        if (fd == -1)
          ++faults;
        else {
          ++fds;
          close(fd);
        }
      }
      BufferConsume(in, h.total, LOOP_SOCKET_COMPACT);
      // 4 senders with 1500 messages each make 6000.
      if (++done == kSenders * kMessages) loop->Stop();
    }
    if (socket->IsClosed()) {
      ++faults;
      loop->Stop();
    }
  }
};

TEST_P(LoopSocketStressTest, ConcurrentSendersWhileTheLoopReads) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  constexpr u32 kStream = LOOP_SOCKET_CONNECTED | LOOP_SOCKET_NONBLOCK;
  auto *tx = new ELoopSocket(sv[0], kStream);
  auto *rx = new ELoopSocket(sv[1], kStream);
  int unused;
  tx->Start([](LoopSocket *, long, void *) {}, &unused);
  Checker checker{loop};
  rx->Start(
      [](LoopSocket *socket, long, void *user) { static_cast<Checker *>(user)->Take(socket); },
      &checker);

  Pipe passed;  // dups of its write end travel and are closed after sending
  std::vector<std::thread> senders;
  for (u32 s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      while (!loop->IsRunning()) std::this_thread::yield();
      std::vector<u8> body;
      for (u32 seq = 0; seq < kMessages; ++seq) {
        // Sizes run from 1 to 3000, so no body is empty; sender 1, message 1 gets 131 + 17 + 1 =
        // 149 bytes.
        body.resize((seq * 131 + s * 17) % 3000 + 1);
        for (size_t i = 0; i < body.size(); ++i) body[i] = pattern(s, seq, i);
        const bool with_fd = seq % kFdEvery == 0;
        Header h{static_cast<u32>(sizeof(Header) + body.size()), s, seq, with_fd ? 1u : 0u};
        const int fd = with_fd ? fcntl(passed.w, F_DUPFD_CLOEXEC, 0) | LOOP_SOCKET_FD_CLOSE : -1;
        tx->Send(&h, sizeof h, body.data(), body.size(), fd);
      }
    });
  }
  loop->Run();
  for (auto &t : senders) t.join();

  EXPECT_EQ(checker.faults, 0);
  EXPECT_EQ(checker.done, kSenders * kMessages);
  // Rounded up, because message 0 carries one: (1500 + 36) / 37 is 41 for each sender, 164 in all.
  EXPECT_EQ(checker.fds, kSenders * ((kMessages + kFdEvery - 1) / kFdEvery));
  close(passed.w);
  // The pipe reaches its end only when every write end is closed, so a single duplicate left open
  // on either side fails this.
  EXPECT_TRUE(loop_testing::pipe_at_eof(passed.r));
  // The loop has stopped by now, as the final release of a loop socket off its thread requires.
  tx->Unref();
  rx->Unref();
  close(passed.r);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoopSocketStressTest, testing::Bool(),
                         loop_testing::loop_kind_name);

}  // namespace
