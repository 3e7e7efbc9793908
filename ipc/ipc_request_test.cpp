/*
 * Runs ipc_request and ipc_wait_reply over a socket pair whose far end the test itself writes and
 * reads. Where a call has to wait, the replies are queued or the peer is closed beforehand, since
 * one thread plays both ends. The outcome is then read from the result and reply pointer, the
 * bytes that reached the peer, and the captured event ids.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc/daemon_discovery.h"
#include "ipc/ipc_testing.h"

using ipc_testing::EventCapture;
using ipc_testing::frame;
using ipc_testing::SyncPair;
using ipc_testing::word_at;

namespace {

TEST(IpcRequest, SendsTheDefaultHeaderAndSkipsOtherReplies) {
  SyncPair pair;
  // Ids are compared as whole words, so 31 with the descriptor flag set does not count as 31.
  pair.PeerWrite(frame({0, 30, 0, 0, 0, 0}) + frame({0, 31 | IPC_MSG_FD_FLAG, 0, 0, 0, 0}) +
                 frame({0, 31, 5, 0, 0, 0}, "data"));
  IpcMessageHeader *reply = nullptr;
  ASSERT_EQ(ipc_request(0x2000118, "scache", 31, nullptr, nullptr, 31, &reply, pair.client, -1), 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->sender_value, 5u);  // the two messages before it were dropped
  EXPECT_EQ(reply->size, 28u);
  free(reply);
  const std::string sent = pair.PeerRead();
  // The size is 24 header bytes plus 7 for the name with its terminator, 31 in all, and the name's
  // offset is 24.
  EXPECT_EQ(sent, frame({31, 31, static_cast<u32>(getpid()), 0x2000118, 24, 0},
                        std::string("scache\0", 7)));
}

TEST(IpcRequest, ErrorReplyEndsTheWaitAndIsLogged) {
  EventCapture events;
  SyncPair pair;
  IpcMessageHeader *closed = ipc_local_message(IPC_MSG_LOCAL_TIMEOUT, 0);
  std::string error_reply(reinterpret_cast<char *>(closed), closed->size);
  free(closed);
  memcpy(&error_reply[4], "\x1f\0\0\0", 4);  // id 31, carrying the record
  pair.PeerWrite(error_reply);
  IpcMessageHeader *reply = nullptr;
  // The error offset is looked at before the id, so even a matching id gives 1 and no reply.
  EXPECT_EQ(ipc_request(0, nullptr, 31, nullptr, nullptr, 31, &reply, pair.client, -1), 1);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(events.ids(), std::vector<u32>{0x1410000F});
}

TEST(IpcRequest, ClosedConnectionIsAnError) {
  EventCapture events;
  SyncPair pair;
  pair.ClosePeer();
  IpcMessageHeader *reply = nullptr;
  EXPECT_EQ(ipc_wait_reply(pair.client, 31, &reply), 1);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(events.ids(), std::vector<u32>{0x1410001A});
}

TEST(IpcRequest, NoReplyWantedOrOneAlreadyHeld) {
  SyncPair pair;
  u32 header[7] = {28, 40, 9, 0, 0, 0, 0x55};
  // With no reply pointer the call returns after the flush. The peer has sent nothing, so a wait
  // here would hang.
  EXPECT_EQ(ipc_request(0, nullptr, 40, header, nullptr, 40, nullptr, pair.client, -1), 0);
  const std::string sent = pair.PeerRead();
  EXPECT_EQ(sent, frame({28, 40, 9, 0, 0, 0, 0x55}));
  IpcMessageHeader held{};
  IpcMessageHeader *reply = &held;
  EXPECT_EQ(ipc_wait_reply(pair.client, 40, &reply), 0);
  EXPECT_EQ(reply, &held);
  EXPECT_EQ(word_at(sent, 8), 9u);
}

}  // namespace
