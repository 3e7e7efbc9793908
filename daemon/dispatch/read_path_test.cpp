/*
 * Drives a scanner running in the test process with raw frames and checks the replies, the logged
 * events and the closing of connections. A written frame is cut from the stream by the read path,
 * identifies its connection if it is the first, then waits in the queue for the worker, whose
 * reply comes back on the same descriptor. The fixture's tests therefore read replies in the order
 * they were caused, and greetings have to be read off before later messages can be checked. The
 * RequestRoute tests need no scanner: they call the routing functions on headers built by hand.
 */
#include "daemon/dispatch/read_path.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/observers/daemon_self.h"

namespace {

using namespace scanner_testing;

// Unknown types and lengths out of bounds share this event id, so the tests tell them apart by the
// reason text, "REQ27" or "BIG 23 1".
constexpr u32 kBadRequest = 0x1510007B;
constexpr u32 kClientRefused = 0x151000C0;

// Requests go through one worker, so replies keep the order of requests.
class ScannerTest : public testing::Test {
 protected:
  // The settings first (they reset the engine once), then the privileges,
  // then the scanner's threads that read them; torn down the other way.
  struct SettingsFirst {
    SettingsFirst() { settings_snapshot_once(); }
  } settings_;
  RootOnlyPrivileges privileges_;
  Scanner scanner_{1, 0, 0};

  // Sends a request and then a ping; everything the client got before the
  // ping's answer.
  std::vector<Reply> RepliesBefore(int fd, const std::string &request, u32 ping_handle = 0xF00D) {
    // The ping marks the end of the answers, so a request that gets none is noticed without
    // waiting for a timeout. A request of type 1 must not carry ping_handle itself, or its own
    // reply would be taken for the end.
    EXPECT_TRUE(write_all(fd, request + frame({0, 1, ping_handle, kCliId, 0, 0})));
    std::vector<Reply> got;
    for (;;) {
      Reply reply = read_reply(fd);
      if (reply.words.empty()) {
        ADD_FAILURE() << "connection ended";
        return got;
      }
      if (reply.words[1] == 1 && reply.words[2] == ping_handle) return got;
      got.push_back(reply);
    }
  }
};

TEST_F(ScannerTest, PingIsEchoedWithItsHandle) {
  const int fd = scanner_.Connect();
  ASSERT_TRUE(write_all(fd, frame({0, 1, 77, kCliId, 0, 0})));
  const Reply reply = read_reply(fd);
  // The reply is a bare header of 24 bytes; word 3 is 0 although the request carried the client's
  // id there.
  EXPECT_EQ(reply.words, (std::vector<u32>{24, 1, 77, 0, 0, 0}));
}

TEST_F(ScannerTest, UnknownTypesGetTheErrorReplyAndTheConnectionStaysUsable) {
  const int fd = scanner_.Connect();
  for (u32 type : {27u, 128u, 2047u, 2049u, 2054u, 4095u, 4097u, 0xFFFFFu}) {
    const std::vector<Reply> got = RepliesBefore(fd, frame({0, type, 5, kCliId, 0, 0}));
    ASSERT_EQ(got.size(), 1u) << type;
    const Reply &reply = got[0];
    EXPECT_EQ(reply.words[1], type);
    EXPECT_EQ(reply.words[2], 5u);
    // Word 5 is 0 in a ping's answer; here it equals the header's 24 bytes, and the message is
    // longer than that because the error record follows.
    EXPECT_EQ(reply.words[5], 24u);
    EXPECT_GT(reply.words[0], 24u);
    const Event record = error_record(reply);
    EXPECT_EQ(record.id, kBadRequest) << type;
    EXPECT_NE(record.text.find("REQ" + std::to_string(type)), std::string::npos) << record.text;
    EXPECT_EQ(count_events(kBadRequest, "REQ" + std::to_string(type)), 1) << type;
  }
}

TEST_F(ScannerTest, IgnoredTypesAnswerNothing) {
  const int fd = scanner_.Connect();
  for (u32 type : {47u, 48u, 56u, 58u, 60u, 86u, 87u, 123u})
    EXPECT_TRUE(RepliesBefore(fd, frame({0, type, 1, kCliId, 0, 0, 9})).empty()) << type;
  // This separates ignored types from unknown ones, which would log this event as well as reply.
  EXPECT_EQ(count_events(kBadRequest), 0);
}

TEST_F(ScannerTest, UnknownClientIsRefusedOnEveryMessage) {
  const int fd = scanner_.Connect();
  // Word 4 is the offset of the client's name, 24 being the first byte after the header. The
  // second frame has 0 there and no name, so it is reported as "unknown".
  const std::string named = frame({0, 1, 3, 0x2999999, 24, 0}, std::string("tester\0", 7));
  const std::string anonymous = frame({0, 1, 4, 0x2999999, 0, 0});
  ASSERT_TRUE(write_all(fd, named + anonymous));
  for (const char *agent : {"tester", "unknown"}) {
    const Reply reply = read_reply(fd);
    ASSERT_FALSE(reply.words.empty());
    EXPECT_EQ(reply.words[1], 1u);  // the refused request's type, not a ping answer
    EXPECT_EQ(reply.words[5], 24u);
    const Event record = error_record(reply);
    EXPECT_EQ(record.id, 0x15100128u);
    EXPECT_NE(record.text.find(agent), std::string::npos) << record.text;
    // The event may follow the reply.
    EXPECT_TRUE(wait_until([&] { return count_events(kClientRefused, agent) == 1; })) << agent;
  }
  // A refused message is released before routing, so neither frame may have reached the queue.
  EXPECT_EQ(scanner_.Queue()->QueuedCount(), 0u);
}

TEST_F(ScannerTest, LengthOutsideTheFrameClosesTheConnection) {
  struct Case {
    u32 length;
    u32 type;
  };
  // 23 is one byte short of a header. 16777217 is one more than 16 << 20 and is refused only while
  // the frame limit is no higher than 16777216; otherwise the read path would wait for the rest
  // and the connection would stay open.
  for (const Case c : {Case{23, 1}, Case{0, 5}, Case{0x20000000, 7}, Case{(16u << 20) + 1, 2},
                       Case{0x40000000, 0}}) {
    const int fd = scanner_.Connect();
    // The length word alone decides; the last case sends nothing more.
    std::string bytes(c.type ? 24 : 4, '\0');
    memcpy(&bytes[0], &c.length, 4);
    if (c.type) memcpy(&bytes[4], &c.type, 4);
    ASSERT_TRUE(write_all(fd, bytes));
    EXPECT_TRUE(peer_closed(fd)) << c.length;
    scanner_.Disconnect(fd);
  }
  // One event, for the first: a peer cannot grow the log at will.
  EXPECT_EQ(count_events(kBadRequest, "BIG 23 1"), 1);
  // Counting the bare "BIG " matches every length, so this would rise if one of the other four
  // refusals were logged within the limit per reason and user.
  EXPECT_EQ(count_events(kBadRequest, "BIG "), 1);
}

TEST_F(ScannerTest, MessagesAreCutFromTheStreamWhateverTheWrites) {
  const int fd = scanner_.Connect();
  // Both frames may arrive in one read, so the read path has to go on cutting until no whole frame
  // is left.
  const std::string two = frame({0, 1, 1, kCliId, 0, 0}) + frame({0, 1, 2, kCliId, 0, 0});
  ASSERT_TRUE(write_all(fd, two));
  EXPECT_EQ(read_reply(fd).words[2], 1u);
  EXPECT_EQ(read_reply(fd).words[2], 2u);
  // The frame is 32 bytes, sent as 3, 10 and 19. If they are read apart, 3 bytes do not complete
  // the length word, 13 give a length of 32 but not the frame, and the last 19 finish it.
  const std::string one = frame({0, 1, 3, kCliId, 0, 0, 0, 0});
  ASSERT_TRUE(write_all(fd, one.substr(0, 3)));
  ASSERT_TRUE(write_all(fd, one.substr(3, 10)));
  ASSERT_TRUE(write_all(fd, one.substr(13)));
  EXPECT_EQ(read_reply(fd).words, (std::vector<u32>{24, 1, 3, 0, 0, 0}));
}

TEST_F(ScannerTest, GuiGetsItsAccessLevelFirst) {
  const int fd = scanner_.Connect();
  ASSERT_TRUE(write_all(fd, frame({0, 1, 9, kGuiId, 0, 0})));
  // The ping is also the message that identifies the client, and it is queued only afterwards, so
  // both greetings precede its answer.
  const Reply level = read_reply(fd);
  ASSERT_EQ(level.bytes.size(), 28u);
  EXPECT_EQ(level.words[1], 116u);
  EXPECT_EQ(level.Word(6), getuid() == 0 ? 1u : 0u);
  // Then the protection status, as it stands.
  const Reply status = read_reply(fd);
  ASSERT_EQ(status.bytes.size(), 48u);
  EXPECT_EQ(status.words[1], 2052u);
  EXPECT_EQ(read_reply(fd).words, (std::vector<u32>{24, 1, 9, 0, 0, 0}));
}

TEST_F(ScannerTest, OwnUserAgentRunningAsRootIsAccepted) {
  // Connect() gives a client of this process's own user, so the peer is root only when the test
  // is.
  if (getuid() != 0) GTEST_SKIP() << "the peer must be root";
  const int fd = scanner_.Connect();
  ASSERT_TRUE(write_all(fd, frame({0, 1, 6, kScacheId, 0, 0})));
  EXPECT_EQ(read_reply(fd).words, (std::vector<u32>{24, 1, 6, 0, 0, 0}));
}

TEST_F(ScannerTest, DestinationsReachTheirKindOnly) {
  // daemon_send returns 1 when no connection matches, a null one included, and 0 once a client was
  // reached.
  EXPECT_EQ(daemon_send(DaemonDest::Nobody, 70, 0, nullptr, nullptr, 0, 0), 1);
  EXPECT_EQ(daemon_send(DaemonDest::Gui, 70, 0, nullptr, nullptr, 0, 0), 1);
  EXPECT_EQ(daemon_send(static_cast<DaemonCon *>(nullptr), 70, 0, nullptr, nullptr, 0), 1);
  const int gui = scanner_.Connect();
  const int cli = scanner_.Connect();
  ASSERT_TRUE(write_all(gui, frame({0, 1, 1, kGuiId, 0, 0})));
  // The greetings and the ping's answer are read off here, so that the next message read is the
  // one sent below.
  ASSERT_EQ(read_reply(gui).words[1], 116u);
  ASSERT_EQ(read_reply(gui).words[1], 2052u);
  ASSERT_EQ(read_reply(gui).words[1], 1u);
  ASSERT_TRUE(write_all(cli, frame({0, 1, 1, kCliId, 0, 0})));
  ASSERT_EQ(read_reply(cli).words[1], 1u);

  EXPECT_EQ(daemon_send_string(DaemonDest::Gui, 70, 8, nullptr, "text"), 0);
  const Reply got = read_reply(gui);
  // 24 bytes of header and 5 of text, the terminating zero included, make 29.
  EXPECT_EQ(got.words, (std::vector<u32>{29, 70, 8, 0, 0, 0}));
  EXPECT_EQ(got.bytes.substr(24), std::string("text\0", 5));
  EXPECT_EQ(daemon_send(DaemonDest::Syscon, 70, 0, nullptr, nullptr, 0, 0), 1);
  // The GUI runs as this process's user: privileged when that is root.
  const bool privileged = getuid() == 0;
  // The last argument is a user id. The two destinations split the desktop clients between them,
  // so for one id exactly one of each pair of calls returns 0: with 12345 that depends on the
  // client being root, with its own id it is always the first.
  EXPECT_EQ(daemon_send(DaemonDest::GuiOwnOrPrivileged, 71, 0, nullptr, nullptr, 0, 12345),
            privileged ? 0 : 1);
  EXPECT_EQ(daemon_send(DaemonDest::GuiOthers, 72, 0, nullptr, nullptr, 0, 12345),
            privileged ? 1 : 0);
  EXPECT_EQ(daemon_send(DaemonDest::GuiOwnOrPrivileged, 73, 0, nullptr, nullptr, 0, getuid()), 0);
  EXPECT_EQ(daemon_send(DaemonDest::GuiOthers, 74, 0, nullptr, nullptr, 0, getuid()), 1);
  for (u32 type : {privileged ? 71u : 72u, 73u}) EXPECT_EQ(read_reply(gui).words[1], type);
  // The client-line connection got nothing: its next message is its ping.
  ASSERT_TRUE(write_all(cli, frame({0, 1, 2, kCliId, 0, 0})));
  EXPECT_EQ(read_reply(cli).words[2], 2u);
}

TEST_F(ScannerTest, ScannerReachesItselfAsTheDaemonClient) {
  // The size in word 0 is written by hand because frame() is not used; type 27 is one of the
  // unknown types tested above.
  const u32 unknown[6] = {24, 27, 0, CLIENT_ID_DAEMON, 0, 0};
  ASSERT_EQ(daemon_self_send(unknown, sizeof unknown), 0);
  // Dispatched like any request; the error reply comes back and is logged.
  EXPECT_TRUE(wait_until([] { return count_events(kBadRequest, "REQ27") == 2; }));
}

TEST(RequestRoute, ListsAndPositions) {
  // The fast list is for clients the resource table does not bound; the
  // desktop client waits in the normal list like everyone else.
  struct Case {
    u32 type;
    u32 client;
    bool detached;
    bool fast_allowed;
    unsigned list;
  };
  // Types 7, 15, 21, 40, 41 and 46 reach list 1 by their own row, whoever asks. Types 1 and 4 get
  // there only from an on-access agent: 4 from 0x2000114 goes to list 1, but to list 0 once
  // detached. The last five rows repeat such cases with fast_allowed false, which decides for list
  // 0 before type or client is looked at.
  const Case cases[] = {
      {7, kCliId, false, true, 1},       {15, kGuiId, false, true, 1},
      {21, kCliId, false, true, 1},      {40, kCliId, false, true, 1},
      {41, kCliId, false, true, 1},      {46, kCliId, false, true, 1},
      {4, 0x2000114, false, true, 1},    {4, 0x2000114, true, true, 0},
      {1, 0x2000102, false, true, 1},    {4, 0x2000110, false, true, 1},
      {4, kGuiId, false, true, 0},       {1, kGuiId, false, true, 0},
      {1, kCliId, false, true, 0},       {2048, kScacheId, false, true, 0},
      {7, kCliId, false, false, 0},      {15, kGuiId, false, false, 0},
      {41, kCliId, false, false, 0},     {1, 0x2000102, false, false, 0},
      {4, 0x2000110, false, false, 0},
  };
  for (const Case &c : cases) {
    // A bare header is enough, since routing reads only the type and the component id; detached is
    // passed in, not worked out from the message.
    IpcMessageHeader msg{24, c.type, 0, c.client, 0, 0};
    const RequestRoute route = request_route(&msg, c.detached, c.fast_allowed);
    EXPECT_EQ(route.list, c.list) << c.type << " " << std::hex << c.client << c.fast_allowed;
  }
}

TEST(RequestRoute, DetachedScansNeedTheBitAndTheLength) {
  struct Case {
    u32 length;
    u32 word6;
    bool detached;
  };
  // 91 and 92 sit on either side of the minimum length. 0x0FFF sets every bit below the flag, and
  // 0x11000 sets another bit beside it, so the flag must be masked and not compared.
  for (const Case c : {Case{92, 0x1000, true}, Case{91, 0x1000, false}, Case{92, 0x0FFF, false},
                       Case{200, 0x11000, true}}) {
    // The extra word covers lengths that are not a multiple of 4: 91 / 4 + 1 gives 23 words, 92
    // bytes.
    std::vector<u32> words(c.length / 4 + 1, 0);
    words[0] = c.length;
    words[1] = 4;
    words[6] = c.word6;
    const auto *msg = reinterpret_cast<const IpcMessageHeader *>(words.data());
    EXPECT_EQ(request_is_detached_scan(msg), c.detached) << c.length << " " << c.word6;
  }
}

}  // namespace
