/*
 * Runs loop sockets over real socket pairs, TCP connections and datagrams, and checks the bytes,
 * passed descriptors, callback counts and references that result. A typical loop test wraps an end
 * in a socket holding one reference, starts it with a callback, queues output with Send and runs
 * the loop until the callback stops it. The callback and the test share a struct on the test's
 * stack, so the socket has to be released or closed before that struct goes. The loop tests run
 * once for each loop kind, while the synchronous socket is driven by direct calls without a loop.
 */
#include "ipc/loop_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ipc/loop_testing.h"

using loop_testing::fd_open;
using loop_testing::LoopTest;
using loop_testing::Pipe;
using loop_testing::pipe_at_eof;

namespace {

class LoopSocketTest : public LoopTest {};

// Holds plain numbers and has no destructor: an end given to a socket is closed by that socket,
// and the test closes the other ends itself.
struct Pair {
  int a = -1;
  int b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    a = sv[0];
    b = sv[1];
  }
};

// Without LOOP_SOCKET_BORROWED_FD the socket owns its descriptor, so tests using these flags must
// not close that end again.
constexpr u32 kStream = LOOP_SOCKET_CONNECTED | LOOP_SOCKET_NONBLOCK;

// A descriptor passed over a socket arrives under a new number. The inode is the same for both
// numbers, so it shows which pipe was received.
ino_t inode_of(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) abort();
  return st.st_ino;
}

// What an owner callback saw; stops the loop once `want` bytes are buffered
// or the socket closed.
struct Receiver {
  ERunLoop *loop;
  // Zero means that no byte count stops the loop; then only the closed socket does.
  size_t want = 0;
  int calls = 0;
  std::vector<size_t> reads{};  // bytes added by each read
  std::vector<int> fds{};       // received descriptors, in order
  // Buffer length at the previous call. A test that consumes the buffer between runs has to reset
  // it, or the next growth goes unnoticed.
  size_t seen = 0;
  LoopSocket *last_socket = nullptr;
  // Starts at 0, so a later -1 can only have come from a callback.
  long last_fd = 0;

  static void on_event(LoopSocket *socket, long fd, void *user) {
    auto *r = static_cast<Receiver *>(user);
    ++r->calls;
    r->last_socket = socket;
    r->last_fd = fd;
    const size_t now = BufferLength(socket->ReadBuffer());
    // The callback leaves the bytes in the buffer, so what was added is the difference in length:
    // lengths 1 and then 8 are recorded as 1 and 7.
    if (now > r->seen) r->reads.push_back(now - r->seen);
    r->seen = now;
    // One call may find several descriptors waiting, so they are taken until -1. From here on the
    // test has to close them.
    for (int got; (got = socket->TakeReceivedFd()) != -1;) r->fds.push_back(got);
    // The closed state stops the loop even when fewer bytes than wanted arrived; otherwise Run
    // would wait for input that cannot come.
    if (socket->IsClosed() || (r->want && now >= r->want)) r->loop->Stop();
  }
};

void ignore_event(LoopSocket *, long, void *) {}

// Copies by length, since payloads contain zero bytes, and consumes nothing, so the text of later
// reads follows the earlier text.
std::string read_text(LoopSocket *socket) {
  buffer *b = socket->ReadBuffer();
  return std::string(BufferData(b), BufferLength(b));
}

TEST_P(LoopSocketTest, DescriptorsQueuedTogetherEachRideTheirOwnByte) {
  Pair pair;
  auto *tx = new ELoopSocket(pair.a, kStream);
  auto *rx = new ELoopSocket(pair.b, kStream);
  // Only its address is passed on and ignore_event never reads it, so it needs no value.
  int unused;
  tx->Start(ignore_event, &unused);
  Receiver r{loop};
  r.want = 8;
  rx->Start(Receiver::on_event, &r);

  Pipe first, second;
  tx->Send("AA", 2, "AA", 2, first.r);
  tx->Send("BBBB", 4, nullptr, 0, second.r);
  // Output with a descriptor waits for the loop, so both messages are still whole: 2 + 2 + 4 = 8.
  EXPECT_EQ(tx->PendingWriteBytes(), 8u);
  loop->Run();

  EXPECT_EQ(read_text(rx), "AAAABBBB");
  // The byte carrying the first descriptor arrives alone, and the other 7 of the 8 bytes appear as
  // one further growth of the buffer.
  EXPECT_EQ(r.reads, (std::vector<size_t>{1, 7}));
  ASSERT_EQ(r.fds.size(), 2u);
  EXPECT_EQ(inode_of(r.fds[0]), inode_of(first.r));
  EXPECT_EQ(inode_of(r.fds[1]), inode_of(second.r));
  EXPECT_EQ(rx->TakeReceivedFd(), -1);
  EXPECT_EQ(tx->PendingWriteBytes(), 0u);
  // These are the receiver's duplicates. The pipe ends sent without the close flag still belong to
  // the test and are closed separately below.
  for (int fd : r.fds) close(fd);
  tx->Unref();
  rx->Unref();
  for (int fd : {first.r, first.w, second.r, second.w}) close(fd);
}

// An owner that never takes descriptors; stops the loop once the input ends.
void stop_when_closed(LoopSocket *socket, long, void *loop) {
  if (socket->IsClosed()) static_cast<ERunLoop *>(loop)->Stop();
}

TEST_P(LoopSocketTest, DescriptorsBeyondTheBoundEndTheInputAndAreClosed) {
  Pair pair;
  auto *tx = new ELoopSocket(pair.a, kStream);
  auto *rx = new ELoopSocket(pair.b, kStream);
  int unused;
  tx->Start(ignore_event, &unused);
  // Set before Start, so the bound already holds for the first descriptor read.
  rx->SetReceivedFdLimit(2);
  rx->Start(stop_when_closed, loop);

  Pipe first, second, third;
  for (Pipe *p : {&first, &second, &third}) {
    // The flag is or-ed into the descriptor number and hands this write end to the sender. After
    // sending, only the receiver's duplicates can keep the three pipes from reaching their end.
    tx->Send("x", 1, nullptr, 0, p->w | LOOP_SOCKET_FD_CLOSE);
    p->w = -1;
  }
  loop->Run();
  EXPECT_TRUE(rx->IsClosed());
  EXPECT_TRUE(rx->ReceivedFdsOverflowed());
  EXPECT_TRUE(pipe_at_eof(third.r)) << "the one beyond the bound is closed";
  // An empty pipe that still has a writer makes the non-blocking read fail instead of returning 0,
  // so false means that the received duplicate is open.
  EXPECT_FALSE(pipe_at_eof(first.r));
  // Unclaimed ones wait one call: the owner may still take them.
  rx->CloseUnclaimedFds();
  EXPECT_FALSE(pipe_at_eof(first.r));
  EXPECT_FALSE(pipe_at_eof(second.r));
  // The oldest descriptor comes out first, which is the write end of the first pipe. The second
  // one stays unclaimed and goes with the next CloseUnclaimedFds.
  const int taken = rx->TakeReceivedFd();
  ASSERT_GE(taken, 0);
  rx->CloseUnclaimedFds();
  EXPECT_TRUE(pipe_at_eof(second.r));
  EXPECT_FALSE(pipe_at_eof(first.r)) << "the one taken is its taker's";
  close(taken);
  EXPECT_EQ(rx->TakeReceivedFd(), -1);
  rx->CloseReceivedFds();
  tx->Unref();
  rx->Unref();
  for (int fd : {first.r, second.r, third.r}) close(fd);
}

TEST_P(LoopSocketTest, DescriptorFlaggedToCloseIsClosedOnceSent) {
  Pair pair;
  auto *tx = new ELoopSocket(pair.a, kStream);
  auto *rx = new ELoopSocket(pair.b, kStream);
  int unused;
  tx->Start(ignore_event, &unused);
  Receiver r{loop};
  r.want = 3;
  rx->Start(Receiver::on_event, &r);

  Pipe p;
  tx->Send("abc", 3, nullptr, 0, p.w | LOOP_SOCKET_FD_CLOSE);
  loop->Run();
  ASSERT_EQ(r.fds.size(), 1u);
  // Has to come before the check: while the received duplicate is open the pipe has a writer,
  // whatever happened to the sender's own descriptor.
  close(r.fds[0]);
  EXPECT_TRUE(pipe_at_eof(p.r));  // the sender's copy is gone too
  tx->Unref();
  rx->Unref();
  close(p.r);
}

TEST_P(LoopSocketTest, WriteErrorTellsTheOwnerOnceAndClosesQueuedDescriptors) {
  Pair pair;
  // Closed before anything is sent, so the very first write already fails.
  close(pair.b);
  auto *tx = new ELoopSocket(pair.a, kStream);
  Receiver r{loop};
  tx->Start(Receiver::on_event, &r);
  tx->StopRead();  // only the write path sees the closed peer

  Pipe sent, never_sent, kept;
  // Each of the three messages carries a descriptor and so waits for the loop. The error therefore
  // meets a full queue instead of showing up inside the first Send.
  tx->Send("A", 1, nullptr, 0, sent.w | LOOP_SOCKET_FD_CLOSE);
  tx->Send("B", 1, nullptr, 0, never_sent.w | LOOP_SOCKET_FD_CLOSE);
  tx->Send("C", 1, nullptr, 0, kept.w);  // not flagged: stays the caller's
  loop->Run();
  EXPECT_EQ(r.calls, 1);
  EXPECT_TRUE(tx->IsClosed());
  // The descriptor whose write was tried is closed although that write failed. The one queued
  // behind it stays with the socket until the last release.
  EXPECT_TRUE(pipe_at_eof(sent.r));

  // Later sends only queue.
  tx->Send("D", 1, nullptr, 0, -1);
  loop_testing::run_one_pass(loop);
  EXPECT_EQ(r.calls, 1);
  // Nothing leaves the count after the error: A, B and C are still in it, and D makes 4.
  EXPECT_EQ(tx->PendingWriteBytes(), 4u);

  tx->Unref();
  EXPECT_TRUE(pipe_at_eof(never_sent.r));
  EXPECT_TRUE(fd_open(kept.w));
  for (int fd : {sent.r, never_sent.r, kept.r, kept.w}) close(fd);
}

TEST_P(LoopSocketTest, ReadAndWriteErrorsAreReportedAsWarnings) {
  loop_testing::EventRecorder log;
  Pair reset;  // the peer goes with our data unread: the read fails
  auto *rx = new ELoopSocket(reset.b, kStream);
  Receiver r{loop};
  rx->Start(Receiver::on_event, &r);
  // Written straight to the descriptor, so the bytes wait unread at the peer. Closing a Unix
  // stream peer with unread data makes the next read fail with a reset instead of reporting a
  // plain end.
  ASSERT_EQ(write(reset.b, "unread", 6), 6);
  close(reset.a);
  loop->Run();
  EXPECT_TRUE(rx->IsClosed());
  EXPECT_EQ(r.calls, 1);
  rx->Unref();

  Pair gone;
  close(gone.b);
  auto *tx = new ELoopSocket(gone.a, kStream);
  Receiver w{loop};
  tx->Start(Receiver::on_event, &w);
  tx->StopRead();
  tx->Send("x", 1, nullptr, 0, -1);
  loop->Run();
  tx->Unref();

  // The recorder has been in place since the start of the test, so the failed read comes first,
  // the failed write second, and neither is logged twice.
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].id, 0x151000E3u);
  EXPECT_EQ(log.events[1].id, 0x151000E4u);
  for (const auto &e : log.events) {
    EXPECT_EQ(e.flags, 0x40000000);
    EXPECT_EQ(e.first_arg, "Reason");
  }
}

TEST_P(LoopSocketTest, ZeroByteReadMarksTheSocketClosed) {
  Pair pair;
  auto *rx = new ELoopSocket(pair.b, kStream);
  Receiver r{loop};
  rx->Start(Receiver::on_event, &r);
  ASSERT_EQ(write(pair.a, "hi", 2), 2);
  close(pair.a);
  loop->Run();
  EXPECT_TRUE(rx->IsClosed());
  EXPECT_EQ(r.last_socket, rx);
  EXPECT_EQ(r.last_fd, -1);
  // The end of the input does not discard what arrived before it; the owner can still read the
  // buffer of a closed socket.
  EXPECT_EQ(read_text(rx), "hi");
  rx->Unref();
}

TEST_P(LoopSocketTest, PartialWritesStayQueuedAndCallTheWriteCallback) {
  Pair pair;
  auto *tx = new ELoopSocket(pair.a, kStream);
  auto *rx = new ELoopSocket(pair.b, kStream);
  int unused;
  tx->Start(ignore_event, &unused);
  int writes = 0;
  tx->SetWriteCallback([](LoopSocket *, void *data) { ++*static_cast<int *>(data); }, &writes);
  std::string payload(4 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so neighbouring 4096-byte blocks would be equal and a
  // swap would go unnoticed. The second term shifts each block by one: byte 0 is 0 and byte 4096
  // is 1.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
  Receiver r{loop};
  // The 4 extra bytes are "head", which travels in front of the payload in the same Send.
  r.want = payload.size() + 4;
  rx->Start(Receiver::on_event, &r);

  tx->Send("head", 4, payload.data(), payload.size(), -1);
  loop->Run();
  EXPECT_EQ(read_text(rx), "head" + payload);
  EXPECT_GE(writes, 2);  // far more than one socket buffer
  EXPECT_EQ(tx->PendingWriteBytes(), 0u);
  tx->Unref();
  rx->Unref();
}

TEST_P(LoopSocketTest, ListeningSocketHandsOverAcceptedDescriptors) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0, so bind picked a free one. This reads it back for the client to
  // connect to.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);

  struct Ctx {
    ERunLoop *loop;
    LoopSocket *accepted = nullptr;
    LoopSocket *listening = nullptr;
  } ctx{loop};
  auto *server = new ELoopSocket(listener, LOOP_SOCKET_NONBLOCK);
  // The callback gets no socket for a listener, so it needs this pointer to reach NewSocket.
  ctx.listening = server;
  server->Start(
      [](LoopSocket *socket, long fd, void *user) {
        auto *c = static_cast<Ctx *>(user);
        EXPECT_EQ(socket, nullptr);
        // The accepted descriptor becomes a socket of the listener's own kind. Its one reference
        // goes to the test, which releases it after the checks.
        c->accepted = c->listening->NewSocket(fd, kStream);
        c->loop->Stop();
      },
      &ctx);

  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A blocking connect returns before anyone accepts, because the kernel completes the connection
  // in the listen queue. That is why it can be called on the loop's own thread before Run.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  loop->Run();
  ASSERT_NE(ctx.accepted, nullptr);
  EXPECT_NE(dynamic_cast<ELoopSocket *>(ctx.accepted), nullptr);
  EXPECT_EQ(ctx.accepted->Flags(), kStream);
  ctx.accepted->Unref();
  server->Unref();
  close(client);
}

// The scan-cache server's shape: a datagram socket that its owner reads and
// closes itself, watched for readability only.
TEST_P(LoopSocketTest, NotifyOnlySocketLeavesReadingAndTheDescriptorToTheOwner) {
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr *>(&addr), &len), 0);

  struct Ctx {
    ERunLoop *loop;
    int fd;
    std::string got{};
  } ctx{loop, udp};
  // Notify-only leaves the datagram in the kernel for the callback to receive, and the borrowed
  // flag keeps the release from closing udp.
  auto *watcher = new ELoopSocket(
      udp, LOOP_SOCKET_CONNECTED | LOOP_SOCKET_NOTIFY_ONLY | LOOP_SOCKET_BORROWED_FD);
  watcher->Start(
      [](LoopSocket *socket, long, void *user) {
        auto *c = static_cast<Ctx *>(user);
        EXPECT_EQ(BufferLength(socket->ReadBuffer()), 0u);
        char buf[64];
        const ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        // A failed recv returns -1, which would turn into a huge length in the cast. The loop is
        // stopped in either case.
        if (n > 0) c->got.assign(buf, static_cast<size_t>(n));
        c->loop->Stop();
      },
      &ctx);

  int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(sendto(client, "ping", 4, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 4);
  loop->Run();
  EXPECT_EQ(ctx.got, "ping");
  watcher->Unref();
  // Watches are released at the end of a pass, so the descriptor is checked only after that
  // release has had its chance to close it.
  loop_testing::run_one_pass(loop);
  EXPECT_TRUE(fd_open(udp));
  close(udp);
  close(client);
}

TEST_P(LoopSocketTest, CloseFdStopsWatchingAndClosesOnce) {
  Pair pair;
  auto *rx = new ELoopSocket(pair.b, kStream);
  Receiver r{loop};
  rx->Start(Receiver::on_event, &r);
  rx->CloseFd();
  EXPECT_EQ(rx->Fd(), -1);
  EXPECT_EQ(rx->Watch(), nullptr);
  EXPECT_FALSE(fd_open(pair.b));
  Pair reuse;  // may take the number back; the socket must leave it alone
  // Nothing is written any more, and the last release still frees the socket
  // (LeakSanitizer sees a pending write's reference).
  rx->Send("late", 4, nullptr, 0, -1);
  rx->Unref();
  loop_testing::run_one_pass(loop);
  EXPECT_TRUE(fd_open(reuse.a));
  EXPECT_TRUE(fd_open(reuse.b));
  // Closing is the owner's own act here, so the owner gets no callback about it.
  EXPECT_EQ(r.calls, 0);
  // pair.b is missing on purpose: CloseFd already closed it, and its number may now belong to one
  // of the reuse ends.
  for (int fd : {pair.a, reuse.a, reuse.b}) close(fd);
}

TEST_P(LoopSocketTest, CloseFdDropsTheReferenceOfAWriteScheduledBefore) {
  Pair pair;
  auto *tx = new ELoopSocket(pair.a, kStream);
  Receiver r{loop};
  tx->Start(Receiver::on_event, &r);
  Pipe passed;
  // A descriptor to pass waits for the loop, which has not run.
  tx->Send("early", 5, nullptr, 0, passed.r);
  // One reference is the creator's, the other belongs to the scheduled write and keeps the socket
  // alive until that write has run or is dropped.
  EXPECT_EQ(tx->RefCount(), 2);
  tx->CloseFd();
  EXPECT_EQ(tx->RefCount(), 1);
  tx->Unref();  // LeakSanitizer sees the socket if the write kept it
  loop_testing::run_one_pass(loop);
  EXPECT_EQ(r.calls, 0);
  // passed.r was queued without the close flag, so dropping the write leaves it open and the test
  // closes it.
  for (int fd : {pair.b, passed.r, passed.w}) close(fd);
}

TEST_P(LoopSocketTest, BytesGoOutAtOnceAndWhatAFullPeerLeavesWaitsForTheLoop) {
  Pair pair;
  auto *tx = new ELoopSocket(pair.a, kStream);
  int unused;
  tx->Start(ignore_event, &unused);
  // Written before the loop runs, from this thread, without a scheduled write.
  tx->Send("now", 3, nullptr, 0, -1);
  // Still only the creator's reference: a write completed inside Send leaves nothing to schedule.
  EXPECT_EQ(tx->RefCount(), 1);
  char got[3];
  // MSG_DONTWAIT turns bytes that have not arrived into a failure at once instead of a test that
  // hangs.
  ASSERT_EQ(recv(pair.b, got, sizeof got, MSG_DONTWAIT), 3);
  EXPECT_EQ(std::string(got, 3), "now");

  // More than the peer's socket holds: Send does not block, the loop writes
  // the rest in order once the peer reads.
  std::string payload(4 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
  tx->Send(payload.data(), payload.size(), nullptr, 0, -1);
  EXPECT_GT(tx->PendingWriteBytes(), 0u);
  // Has to line up behind the unsent rest. If it were written directly it could land in the middle
  // of the payload.
  tx->Send("tail", 4, nullptr, 0, -1);
  auto *rx = new ELoopSocket(pair.b, kStream);
  Receiver r{loop};
  r.want = payload.size() + 4;
  rx->Start(Receiver::on_event, &r);
  loop->Run();
  EXPECT_EQ(read_text(rx), payload + "tail");
  EXPECT_EQ(tx->PendingWriteBytes(), 0u);
  tx->Unref();
  rx->Unref();
}

TEST_P(LoopSocketTest, EmptiedBuffersGiveBackTheStorageOfOneLargeMessage) {
  Pair pair;
  auto *tx = new ELoopSocket(pair.a, kStream);
  int unused;
  tx->Start(ignore_event, &unused);
  const std::string payload(4 << 20, 'p');
  tx->Send(payload.data(), payload.size(), nullptr, 0, -1);
  // The peer reads nothing yet, so most of the 4194304 bytes stay queued and the storage grows
  // past 1048576 before it can shrink.
  ASSERT_GT(tx->UnsentStorage(), 1u << 20);
  auto *rx = new ELoopSocket(pair.b, kStream);
  Receiver r{loop};
  r.want = payload.size();
  rx->Start(Receiver::on_event, &r);
  loop->Run();
  EXPECT_EQ(tx->PendingWriteBytes(), 0u);
  EXPECT_LE(tx->UnsentStorage(), LOOP_SOCKET_KEPT_STORAGE);
  // The reader's storage goes once its owner took the message, and only then.
  ASSERT_GE(rx->ReceivedStorage(), payload.size());
  // The message is still in the buffer, so this first call must leave the storage alone; only the
  // call after the consume may shrink it.
  rx->ReleaseReadStorage();
  EXPECT_GE(rx->ReceivedStorage(), payload.size());
  BufferConsume(rx->ReadBuffer(), payload.size(), LOOP_SOCKET_COMPACT);
  rx->ReleaseReadStorage();
  EXPECT_LE(rx->ReceivedStorage(), LOOP_SOCKET_KEPT_STORAGE);
  // Small messages keep their storage, and the connection keeps working.
  tx->Send("more", 4, nullptr, 0, -1);
  // The buffer is empty again, so the target is the 4 new bytes. With the old target the loop
  // would never stop.
  r.want = 4;
  r.seen = 0;
  loop->Run();
  EXPECT_EQ(read_text(rx), "more");
  tx->Unref();
  rx->Unref();
}

TEST_P(LoopSocketTest, APeerThatNeverReadsEndsAtTheWriteLimit) {
  Pair pair;
  auto *tx = new ELoopSocket(pair.a, kStream);
  Receiver r{loop};
  tx->Start(Receiver::on_event, &r);
  tx->StopRead();  // as the owner does while it holds the reading
  constexpr size_t kLimit = 1 << 20;
  tx->SetWriteLimit(kLimit);
  const std::string reply(20000, 'r');
  // The peer's socket takes some, the queue the rest up to the limit.
  size_t sent = 0;
  // The second condition ends the loop after about 100 limits' worth of data, so a limit that
  // never takes effect fails the ASSERT below instead of filling memory.
  while (!tx->WriteLimitReached() && sent < 100 * kLimit) {
    tx->Send(reply.data(), reply.size(), nullptr, 0, -1);
    sent += reply.size();
    // A reply that would pass the limit is not added. For scale, 52 whole replies make 1040000
    // bytes and a 53rd would make 1060000, more than 1048576.
    EXPECT_LE(tx->PendingWriteBytes(), kLimit);
  }
  ASSERT_TRUE(tx->WriteLimitReached());
  // Ended on the loop's thread, once, as at the end of its input, though
  // its reading was paused.
  loop->Run();
  EXPECT_EQ(r.calls, 1);
  EXPECT_TRUE(tx->IsClosed());
  // Nothing more is queued after the end.
  const size_t pending = tx->PendingWriteBytes();
  tx->Send(reply.data(), reply.size(), nullptr, 0, -1);
  EXPECT_EQ(tx->PendingWriteBytes(), pending);
  // As the owner does with an ended connection: the write scheduled for
  // the unread bytes goes with the descriptor.
  tx->CloseFd();
  tx->Unref();
}

TEST_P(LoopSocketTest, DrainedCallbackComesOnceTheUnsentBytesFallToTheMark) {
  Pair pair;
  auto *tx = new ELoopSocket(pair.a, kStream);
  int unused;
  tx->Start(ignore_event, &unused);
  std::string payload(4 << 20, 'p');
  tx->Send(payload.data(), payload.size(), nullptr, 0, -1);
  ASSERT_GT(tx->PendingWriteBytes(), 64u << 10);
  struct Drained {
    int calls = 0;
    size_t pending_then = 0;
  } drained;
  auto on_drained = [](LoopSocket *socket, void *data) {
    auto *d = static_cast<Drained *>(data);
    ++d->calls;
    d->pending_then = socket->PendingWriteBytes();
  };
  // True means that a call will follow, since far more than 65536 bytes are unsent. The next
  // request names a mark of 8388608, above the whole payload, so it returns false and no call
  // comes from it.
  EXPECT_TRUE(tx->NotifyWhenDrained(64u << 10, on_drained, &drained));
  // Already at the mark: nothing is asked.
  EXPECT_FALSE(tx->NotifyWhenDrained(8u << 20, on_drained, &drained));
  // Asking again while a request is open does not add a second call: drained.calls ends at 1.
  EXPECT_TRUE(tx->NotifyWhenDrained(64u << 10, on_drained, &drained));

  auto *rx = new ELoopSocket(pair.b, kStream);
  Receiver r{loop};
  r.want = payload.size();
  rx->Start(Receiver::on_event, &r);
  loop->Run();
  EXPECT_EQ(drained.calls, 1);
  EXPECT_LE(drained.pending_then, 64u << 10);
  tx->Unref();
  rx->Unref();
}

TEST_P(LoopSocketTest, SocketNeverStartedStillClosesItsDescriptor) {
  Pair pair;
  auto *s = new ELoopSocket(pair.a, kStream);
  s->Unref();
  EXPECT_FALSE(fd_open(pair.a));
  close(pair.b);
}

TEST(SLoopSocket, ExchangesSynchronously) {
  Pair pair;
  auto *s = new SLoopSocket(pair.a, LOOP_SOCKET_CONNECTED);
  // A time-out of 0 only polls; with nothing to read the result is 0.
  EXPECT_EQ(s->WaitAndRead(0), 0);

  Pipe p;
  s->Send("req", 3, nullptr, 0, p.r);
  // No loop runs here, so Flush is what pushes the queued bytes and their descriptor out.
  s->Flush();
  char buf[8];
  int got_fd = -1;
  ASSERT_EQ(qor_socket_recv_fd(pair.b, buf, sizeof buf, 0, &got_fd), 3);
  EXPECT_EQ(std::string(buf, 3), "req");
  ASSERT_NE(got_fd, -1);
  EXPECT_EQ(inode_of(got_fd), inode_of(p.r));
  close(got_fd);

  ASSERT_EQ(write(pair.b, "re", 2), 2);
  EXPECT_GT(s->WaitAndRead(-1), 0);
  EXPECT_EQ(read_text(s), "re");

  // The several-descriptor form: queue output, let a shared set drive it.
  s->Send("x", 1, nullptr, 0, -1);
  ASSERT_EQ(write(pair.b, "ply", 3), 3);
  qor_select_set *set = qor_select_create();
  s->AddToSelect(set);
  ASSERT_GT(qor_select_wait(set, -1, nullptr), 0);
  // One pass over the set does both directions: it reads "ply" behind the unconsumed "re" and
  // leaves no output pending.
  EXPECT_EQ(s->HandleSelect(set), 1);
  qor_select_destroy(set);
  EXPECT_EQ(read_text(s), "reply");
  EXPECT_EQ(s->PendingWriteBytes(), 0u);
  ASSERT_EQ(read(pair.b, buf, sizeof buf), 1);

  close(pair.b);
  // The end of the input also counts as a successful wait, so IsClosed has to be asked to tell it
  // from data.
  EXPECT_GT(s->WaitAndRead(-1), 0);
  EXPECT_TRUE(s->IsClosed());
  s->Unref();
  EXPECT_FALSE(fd_open(pair.a));
  close(p.r);
  close(p.w);
}

TEST(LoopSocketDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *name;
    // A plain function pointer, so the lambdas below cannot capture anything and get the
    // descriptor as an argument.
    void (*run)(int fd);
  } cases[] = {
      {"send on receive-only",
       [](int fd) {
         (new SLoopSocket(fd, LOOP_SOCKET_CONNECTED | LOOP_SOCKET_RECEIVE_ONLY))
             ->Send("x", 1, nullptr, 0, -1);
       }},
      {"descriptor without bytes",
       [](int fd) {
         (new SLoopSocket(fd, LOOP_SOCKET_CONNECTED))->Send(nullptr, 0, nullptr, 0, 0);
       }},
      {"second start",
       [](int fd) { (new SLoopSocket(fd, LOOP_SOCKET_CONNECTED))->Start(ignore_event, nullptr); }},
      {"synchronous listener", [](int fd) { new SLoopSocket(fd, 0); }},
      {"synchronous read interest",
       [](int fd) { (new SLoopSocket(fd, LOOP_SOCKET_CONNECTED))->StopRead(); }},
  };
  Pair pair;
  // Each case runs in a child process, so the abort and the socket it creates leave the parent's
  // pair open for the next case. The empty pattern accepts any output; only the death counts.
  for (const Case &c : cases) EXPECT_DEATH(c.run(pair.a), "") << c.name;
  close(pair.a);
  close(pair.b);
}

TEST(LoopSocket, SendOfNothingIsIgnored) {
  Pair pair;
  auto *s = new SLoopSocket(pair.a, LOOP_SOCKET_CONNECTED);
  // Nothing to send is fine only without a descriptor; the same empty call with a descriptor
  // aborts, as the death test shows.
  s->Send(nullptr, 0, nullptr, 0, -1);
  EXPECT_EQ(s->PendingWriteBytes(), 0u);
  EXPECT_EQ(s->RefCount(), 1);  // no write was scheduled
  s->Unref();
  close(pair.b);
}

// Bool supplies false and true, so each TEST_P runs on the select loop and on the epoll loop, with
// the kind in its name.
INSTANTIATE_TEST_SUITE_P(Kinds, LoopSocketTest, testing::Bool(), loop_testing::loop_kind_name);

}  // namespace
