/*
 * Checks the framing layer over a connected socket pair: what ipc_send writes, how received bytes
 * are cut into frames, and which local messages report a close, a time-out or a failed wait.
 * Sending tests compare the raw bytes that reach the peer; receiving tests write raw frames from
 * the peer or fill a buffer for ipc_read_message directly. A frame() call with 0 as its first word
 * gets the total size filled in, unless a size is passed as third argument. Received messages are
 * heap blocks that the test has to free.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>

#include "ipc/ipc_message.h"
#include "ipc/ipc_testing.h"
#include "platform/qor_socket.h"

using ipc_testing::frame;
using ipc_testing::message_event_id;
using ipc_testing::SyncPair;
using ipc_testing::word_at;

namespace {

std::string message_bytes(const IpcMessageHeader *msg) {
  return std::string(reinterpret_cast<const char *>(msg), msg->size);
}

TEST(IpcSend, DefaultHeaderWithoutPayloadIsExactly24Bytes) {
  SyncPair pair;
  ipc_send(pair.client, 7, 0, nullptr, nullptr, nullptr, -1);
  pair.Flush();
  EXPECT_EQ(pair.PeerRead(), frame({24, 7, 0, 0, 0, 0}));
}

TEST(IpcSend, SenderNameIsAppendedLastWithItsOffset) {
  SyncPair pair;
  ipc_send(pair.client, 107, IPC_COMPONENT_SCACHE, "scache", nullptr, nullptr, -1);
  pair.Flush();
  const std::string got = pair.PeerRead();
  // The name takes 7 bytes with its terminator and starts at 24, which makes 31.
  EXPECT_EQ(got, frame({31, 107, 0, IPC_COMPONENT_SCACHE, 24, 0}, std::string("scache\0", 7)));
}

TEST(IpcSend, CallersHeaderKeepsItsWordsAndItsPayloadComesFirst) {
  SyncPair pair;
  ipc_send_mgmt_command(pair.client, 0x2000100, "cli", 77, "restart");
  pair.Flush();
  const std::string got = pair.PeerRead();
  // The text takes 8 bytes behind the 28-byte header and the name 4, so they start at 28 and 36
  // and the frame ends at 40.
  ASSERT_EQ(got.size(), 28u + 8 + 4);
  EXPECT_EQ(word_at(got, 0), 40u);
  EXPECT_EQ(word_at(got, 4), IPC_MSG_MGMT_COMMAND);
  EXPECT_EQ(word_at(got, 8), 77u);
  EXPECT_EQ(word_at(got, 12), 0x2000100u);
  EXPECT_EQ(word_at(got, 16), 36u);  // the name, after the text
  EXPECT_EQ(word_at(got, 20), 0u);
  EXPECT_EQ(word_at(got, 24), 28u);
  EXPECT_EQ(got.substr(28), std::string("restart\0cli\0", 12));
}

TEST(IpcSend, ComponentArgumentZeroLeavesTheCallersWordThree) {
  SyncPair pair;
  // Word 0 is what tells ipc_send the length of the caller's header: seven words, 28 bytes.
  u32 header[7] = {28, 9, 5, 0x2000118, 0, 0, 0xABCD};
  ipc_send(pair.client, 9, 0, nullptr, header, nullptr, -1);
  pair.Flush();
  EXPECT_EQ(pair.PeerRead(), frame({28, 9, 5, 0x2000118, 0, 0, 0xABCD}));
}

TEST(IpcSend, DescriptorSetsTheFlagAndTravels) {
  SyncPair pair;
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ipc_send(pair.client, 3, 0, nullptr, nullptr, nullptr, fd | LOOP_SOCKET_FD_CLOSE);
  pair.Flush();
  char buf[64];
  int got_fd = -1;
  ASSERT_EQ(qor_socket_recv_fd(pair.peer, buf, sizeof buf, 0, &got_fd), 24);
  ASSERT_NE(got_fd, -1);
  struct stat a, b;
  ASSERT_EQ(fstat(got_fd, &a), 0);
  ASSERT_EQ(stat("/dev/null", &b), 0);
  // The received descriptor may have another number, so the device behind it is compared instead.
  EXPECT_EQ(a.st_rdev, b.st_rdev);
  // Has to come before the last check: the received descriptor may have been given the number that
  // fd had, and would then make fd look as if it were still open.
  close(got_fd);
  EXPECT_EQ(std::string(buf, 24), frame({24, 3 | IPC_MSG_FD_FLAG, 0, 0, 0, 0}));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed once sent
}

// An offset is the header size plus the bytes already in the payload: 28 at first, 31 after the
// three bytes of the first string, 34 after xyz. A null or zero-length add returns 0 and leaves
// the payload as it was.
TEST(IpcPayload, OffsetsCountFromTheMessageStart) {
  buffer *payload = BufferNew(0);
  EXPECT_EQ(ipc_payload_add_string(28, payload, "ab"), 28u);
  EXPECT_EQ(ipc_payload_add(28, payload, "xyz", 3), 31u);
  EXPECT_EQ(ipc_payload_add(28, payload, nullptr, 3), 0u);
  EXPECT_EQ(ipc_payload_add(28, payload, "q", 0), 0u);
  EXPECT_EQ(ipc_payload_add_string(28, payload, nullptr), 0u);
  buffer *src = BufferNew(0);
  BufferAppendString(src, "tail");
  EXPECT_EQ(ipc_payload_add_buffer(28, payload, src), 34u);
  EXPECT_EQ(std::string(BufferData(payload), BufferLength(payload)),
            std::string("ab\0xyztail", 10));
  BufferFree(src);
  BufferFree(payload);
}

struct ReadCase {
  const char *name;
  std::string bytes;
  bool complete;
};

TEST(IpcReadMessage, IncompleteInputGivesNoMessage) {
  // 28 bytes in all. Seven of them hold the complete size word but cut the id short; 27 miss just
  // the last payload byte.
  const std::string whole = frame({0, 1, 0, 0, 0, 0}, "abcd");
  const ReadCase cases[] = {
      {"empty", "", false},
      {"seven bytes", whole.substr(0, 7), false},
      {"short of word 0", whole.substr(0, whole.size() - 1), false},
      {"whole", whole, true},
  };
  for (const ReadCase &c : cases) {
    buffer *b = BufferNew(0);
    BufferAppend(b, c.bytes.data(), c.bytes.size());
    IpcMessageHeader *msg = ipc_read_message(b);
    EXPECT_EQ(msg != nullptr, c.complete) << c.name;
    // Incomplete bytes stay buffered and the stream is not marked as ended, so a caller can append
    // more and try again.
    EXPECT_EQ(BufferLength(b), c.complete ? 0 : c.bytes.size()) << c.name;
    EXPECT_FALSE(BufferIsEof(b)) << c.name;
    free(msg);
    BufferFree(b);
  }
}

TEST(IpcReadMessage, TwoBufferedFramesComeOutOnePerCall) {
  const std::string one = frame({0, 11, 1, 0, 0, 0});
  const std::string two = frame({0, 12, 2, 0, 0, 0}, "xy");
  buffer *b = BufferNew(0);
  BufferAppend(b, (one + two).data(), one.size() + two.size());
  IpcMessageHeader *first = ipc_read_message(b);
  IpcMessageHeader *second = ipc_read_message(b);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(message_bytes(first), one);
  EXPECT_EQ(message_bytes(second), two);
  EXPECT_EQ(ipc_read_message(b), nullptr);
  free(first);
  free(second);
  BufferFree(b);
}

TEST(IpcReadMessage, FrameSizeOutsideTheBoundsEndsTheStream) {
  // The size counts the 24-byte header, so 23 is the largest value that is too small, and
  // IPC_FRAME_MAX + 1 is the smallest that is too large.
  const u32 bad_sizes[] = {0, 8, 23, IPC_FRAME_MAX + 1, 0xFFFFFFFF};
  for (u32 size : bad_sizes) {
    const std::string bytes = frame({0, 1, 0, 0, 0, 0}, "", size) + frame({0, 2, 0, 0, 0, 0});
    buffer *b = BufferNew(0);
    BufferAppend(b, bytes.data(), bytes.size());
    EXPECT_EQ(ipc_read_message(b), nullptr) << size;
    EXPECT_TRUE(BufferIsEof(b)) << size;
    // The frame behind the bad one is never cut out.
    EXPECT_EQ(ipc_read_message(b), nullptr) << size;
    BufferFree(b);
  }
}

TEST(IpcReceive, ClosedConnectionGivesTheLocalClosedMessage) {
  SyncPair pair;
  pair.PeerWrite(frame({0, 5, 9, 0, 0, 0}));
  pair.ClosePeer();
  IpcMessageHeader *first = pair.client->ReceiveMessage(-1);
  EXPECT_EQ(first->id, 5u);  // what arrived before the close still comes first
  free(first);
  IpcMessageHeader *msg = pair.client->ReceiveMessage(-1);
  EXPECT_EQ(msg->id, IPC_MSG_LOCAL_CLOSED);
  EXPECT_EQ(msg->sender_value, 0xFFFFFFFFu);
  EXPECT_EQ(msg->error_offset, 24u);
  EXPECT_GT(msg->size, 24u);
  EXPECT_EQ(message_event_id(msg), 0x1410001Au);
  free(msg);
}

TEST(IpcReceive, MalformedFrameReadsAsClosedAndClosesTheConnection) {
  for (u32 size : {0u, 8u, IPC_FRAME_MAX + 1}) {
    SyncPair pair;
    pair.PeerWrite(frame({0, 5, 0, 0, 0, 0}, std::string(64, 'x'), size));
    IpcMessageHeader *msg = pair.client->ReceiveMessage(-1);
    EXPECT_EQ(msg->id, IPC_MSG_LOCAL_CLOSED) << size;
    free(msg);
    // After a bad size there is no way to find the next frame start, so the connection is closed
    // and the buffered bytes are dropped.
    EXPECT_EQ(pair.client->Fd(), -1) << size;
    EXPECT_EQ(BufferLength(pair.client->ReadBuffer()), 0u) << size;
    char byte;
    // A result of 0 means the other end has closed; on an open, idle connection MSG_DONTWAIT would
    // make recv return -1.
    EXPECT_EQ(recv(pair.peer, &byte, 1, MSG_DONTWAIT), 0) << size;  // the peer sees the close
    msg = pair.client->ReceiveMessage(-1);
    EXPECT_EQ(msg->id, IPC_MSG_LOCAL_CLOSED) << size;
    free(msg);
  }
}

TEST(IpcReceive, NoDataWithinTheTimeOutGivesTheTimeOutMessage) {
  SyncPair pair;
  IpcMessageHeader *msg = pair.client->ReceiveMessage(0);
  EXPECT_EQ(msg->id, IPC_MSG_LOCAL_TIMEOUT);
  EXPECT_EQ(msg->sender_value, 0u);
  EXPECT_EQ(msg->error_offset, 24u);
  EXPECT_EQ(message_event_id(msg), 0x1410000Fu);
  free(msg);
}

TEST(IpcReceive, WaitFailureMessageCarriesTheErrno) {
  IpcMessageHeader *msg = ipc_local_message(IPC_MSG_LOCAL_WAIT_FAILED, EBADF);
  EXPECT_EQ(msg->id, IPC_MSG_LOCAL_WAIT_FAILED);
  EXPECT_EQ(message_event_id(msg), 0x151000E3u);
  ipc_testing::EventCapture capture;
  ipc_msg_log_error(msg);
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_NE(capture.texts()[0].find("0x151000E3"), std::string::npos) << capture.texts()[0];
  free(msg);
}

TEST(IpcReceive, FrameSplitAcrossReadsIsJoined) {
  SyncPair pair;
  const std::string whole = frame({0, 21, 0, 0, 0, 0}, std::string(5000, 'z'));
  // Three bytes do not even complete the size word. The thread supplies the other 5021 while
  // ReceiveMessage may already be waiting for them.
  pair.PeerWrite(whole.substr(0, 3));
  std::thread writer([&] { pair.PeerWrite(whole.substr(3)); });
  IpcMessageHeader *msg = pair.client->ReceiveMessage(-1);
  writer.join();
  EXPECT_EQ(message_bytes(msg), whole);
  free(msg);
}

TEST(IpcSendCheck, AnswerIdDecides) {
  const u32 answers[] = {1, 2};
  for (u32 answer : answers) {
    SyncPair pair;
    // The answer is written beforehand, because the check sends its request and waits for the
    // reply in one call on this same thread.
    pair.PeerWrite(frame({0, answer, 0, 0, 0, 0}));
    EXPECT_EQ(ipc_send_id1_check(pair.client, 0x2000118, "scache"), answer == 1 ? 0 : 1);
    const std::string sent = pair.PeerRead();
    EXPECT_EQ(sent, frame({31, 1, 0, 0x2000118, 24, 0}, std::string("scache\0", 7)));
  }
}

TEST(IpcReceiveAfterSelect, BufferedClosedAndIdle) {
  EXPECT_EQ(ipc_receive_after_select(nullptr, nullptr), nullptr);
  SyncPair pair;
  qor_select_set *set = qor_select_create();

  // Nothing ready: no message.
  EXPECT_EQ(ipc_receive_after_select(pair.client, set), nullptr);

  // Both frames go out in one write, so that reading the first can leave the second in the buffer,
  // where no further select would announce it.
  pair.PeerWrite(frame({0, 8, 0, 0, 0, 0}) + frame({0, 9, 0, 0, 0, 0}));
  pair.client->AddToSelect(set);
  ASSERT_EQ(qor_select_wait(set, -1, nullptr), 1);
  IpcMessageHeader *a = ipc_receive_after_select(pair.client, set);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->id, 8u);
  free(a);
  // The second frame was already buffered.
  qor_select_clear(set);
  IpcMessageHeader *b = ipc_receive_after_select(pair.client, set);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->id, 9u);
  free(b);

  // A close makes the socket readable, so the wait returns 1. The call then reports it as a
  // message, since nullptr already means that nothing has arrived.
  pair.ClosePeer();
  pair.client->AddToSelect(set);
  ASSERT_EQ(qor_select_wait(set, -1, nullptr), 1);
  IpcMessageHeader *c = ipc_receive_after_select(pair.client, set);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->id, IPC_MSG_LOCAL_CLOSED);
  free(c);
  qor_select_destroy(set);
}

}  // namespace
