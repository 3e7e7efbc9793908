// The packet-filter agents' requests over a real socket pair: the process-
// path answer and its bounds, the refused and ignored types, and the log
// forwarding's checks.
#include <gtest/gtest.h>

#include "daemon/core/core_requests.h"
#include "daemon/core/core_requests_testutil.h"

namespace {

using core_requests_testing::error_reply;
using core_requests_testing::HandlerClient;
using core_requests_testing::message;
using core_requests_testing::word;

// The tests call the handlers directly with hand-built messages and read what arrives at the
// client's end. Several cases share one connection, so each expected reply is read before the next
// request, and a stray one would show up in a later case or in the closing ExpectNothingSent.
// Refusals are told apart by the request name in their text, since they share this event id.
constexpr u32 kRefused = 0x1510007B;

TEST(FirewallRequests, ProcessPathIsAnsweredUnknownWithTheReferenceEchoed) {
  HandlerClient client;
  // Word 6 holds 28, the end of the seven-word header, where the four reference bytes start.
  const std::vector<u8> request = message({0, 53, 77, 0x2000200, 0, 0, 28}, "\x11\x22\x33\x44");
  pfw_proc_path_request(client.con(), core_requests_testing::header_of(request));
  const std::vector<u8> reply = client.Receive();
  const std::vector<u8> expected = [] {
    std::vector<u8> bytes = message({0, 53, 77, 0, 0, 0, 28});
    // The not-known byte, the echoed reference and the NUL of the empty path.
    const u8 data[] = {0, 0x11, 0x22, 0x33, 0x44, 0};
    bytes.insert(bytes.end(), data, data + sizeof data);
    // The body was added after the header was built, so word 0 is set again: 28 + 6 = 34.
    const u32 size = static_cast<u32>(bytes.size());
    memcpy(bytes.data(), &size, 4);
    return bytes;
  }();
  EXPECT_EQ(reply, expected);
}

TEST(FirewallRequests, ProcessPathReferenceMustLieInsideTheMessage) {
  HandlerClient client;
  // The reference needs offset + 4 <= size. With 32 bytes, offset 28 just fits and 29 does not.
  // 0xFFFFFFFE + 4 would wrap to 2 in 32 bits, so the handler adds in 64 bits. Offset 0 is allowed
  // and echoes the size word. Six words and "xyz" make 27 bytes, one short of a complete word 6.
  const struct {
    const char *what;
    std::vector<u8> request;
    bool answered;
  } cases[] = {
      {"reference in the last four bytes", message({0, 53, 1, 0, 0, 0, 28}, "abcd"), true},
      {"reference in the header", message({0, 53, 2, 0, 0, 0, 0}), true},
      {"one byte past the end", message({0, 53, 3, 0, 0, 0, 29}, "abcd"), false},
      {"offset far outside", message({0, 53, 4, 0, 0, 0, 0xFFFFFFFE}, "abcd"), false},
      {"27 bytes: no word 6", message({0, 53, 5, 0, 0, 0}, "xyz"), false},
  };
  for (const auto &c : cases) {
    pfw_proc_path_request(client.con(), core_requests_testing::header_of(c.request));
    const std::vector<u8> reply = client.Receive();
    ASSERT_FALSE(reply.empty()) << c.what;
    EXPECT_EQ(word(reply, 2), word(c.request, 2)) << c.what;
    if (c.answered) {
      EXPECT_EQ(word(reply, 0), 34u) << c.what;
      EXPECT_EQ(word(reply, 5), 0u) << c.what;
      // The reference follows the 28-byte header and the not-known byte, hence 29.
      EXPECT_EQ(0, memcmp(reply.data() + 29, c.request.data() + word(c.request, 6), 4)) << c.what;
    } else {
      const auto error = error_reply(reply);
      EXPECT_EQ(error.type, 53u) << c.what;
      EXPECT_EQ(error.event_id, kRefused) << c.what;
      EXPECT_NE(error.lines.find("PFW_PROC_PATH"), std::string::npos) << error.lines;
    }
  }
}

TEST(FirewallRequests, UnservedTypesAreRefusedByNameAndTypeFiftyFourIgnored) {
  HandlerClient client;
  const struct {
    u32 type;
    void (*handler)(DaemonCon *, const IpcMessageHeader *);
    const char *reason;
  } cases[] = {
      {50, ifchange_notify_request, "IFCHANGE_NOTIFY"},
      {51, pfw_app_traffic_request, "PFW_APP_TRAFFIC"},
      {52, pfw_app_traffic_timeout_request, "PFW_APP_TRAFFIC_TIMEOUT"},
      {55, pfw_netmon_report_request, "PFW_NETMON_REPORT"},
      {59, pfw_netmon_request_request, "PFW_NETMON_REQUEST"},
  };
  for (const auto &c : cases) {
    // Six words are enough, as these handlers read no request fields of their own. The handle
    // differs by type, 150 for type 50, which ties each refusal to its request.
    const std::vector<u8> request = message({0, c.type, 100 + c.type, 0x2000200, 0, 0});
    c.handler(client.con(), core_requests_testing::header_of(request));
    const auto error = error_reply(client.Receive());
    EXPECT_EQ(error.type, c.type);
    EXPECT_EQ(error.handle, 100 + c.type);
    EXPECT_EQ(error.event_id, kRefused);
    // The colon and newline make the whole name match; otherwise "PFW_APP_TRAFFIC" would also be
    // found in the refusal of "PFW_APP_TRAFFIC_TIMEOUT".
    EXPECT_NE(error.lines.find(std::string(": ") + c.reason + "\n"), std::string::npos)
        << error.lines;
  }
  pfw_log_record_request();
  client.ExpectNothingSent(54);
}

TEST(FirewallRequests, PassLogFromTheAgentsChecksItsRecordBounds) {
  for (u32 agent : {CLIENT_ID_PFW, CLIENT_ID_MAC}) {
    HandlerClient client;
    client.Identify(agent);
    // An offset equal to the size, 32, gives an empty record, while 36 lies past the 35 bytes of
    // the last case. Seven words and "abc" make 31 bytes, so word 7 is incomplete. Log 4 is
    // dropped silently before its offset is compared with the size.
    const struct {
      const char *what;
      std::vector<u8> request;
      bool refused;
    } cases[] = {
        {"log 9, empty record at the end", message({0, 49, 1, agent, 0, 0, 9, 32}), false},
        {"log 9, record in the payload", message({0, 49, 2, agent, 0, 0, 9, 32}, "rec"), false},
        {"another log", message({0, 49, 3, agent, 0, 0, 4, 32}), false},
        {"31 bytes", message({0, 49, 4, agent, 0, 0, 9}, "abc"), true},
        {"record offset past the end", message({0, 49, 5, agent, 0, 0, 9, 36}, "abc"), true},
    };
    for (const auto &c : cases) {
      pass_log_request(client.con(), core_requests_testing::header_of(c.request));
      // Accepted and ignored requests get no reply, so there is nothing to read for them.
      if (!c.refused) continue;
      const auto error = error_reply(client.Receive());
      EXPECT_EQ(error.handle, word(c.request, 2)) << c.what;
      EXPECT_EQ(error.event_id, kRefused) << c.what;
      EXPECT_NE(error.lines.find("PASS_LOG"), std::string::npos) << c.what << error.lines;
    }
    client.ExpectNothingSent(49);
  }
}

}  // namespace
