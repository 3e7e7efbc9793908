// Who may pass records to the disk logs: the "mac" and "pfw" agents under
// any user, other clients only when privileged.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "daemon/core/core_requests.h"
#include "daemon/core/core_requests_testutil.h"

namespace {

// Sends the same well-formed log 9 record through pass_log_request for each case, so that the
// cases differ only in the peer's user id and client kind. Each case has its own connection, and
// kind 0 leaves it unidentified.
TEST(PassLogRequest, OnlyTheAgentsAndPrivilegedClientsMayPassRecords) {
  constexpr uid_t kNobody = 65534;
  const struct {
    const char *what;
    uid_t peer;
    u32 kind;  // 0: not identified
    bool refused;
  } cases[] = {
      {"pfw agent of another user", kNobody, CLIENT_ID_PFW, false},
      {"mac agent of another user", kNobody, CLIENT_ID_MAC, false},
      {"privileged console", 0, CLIENT_ID_SYSCON, false},
      {"desktop client of another user", kNobody, CLIENT_ID_GUI, true},
      {"unidentified client of another user", kNobody, 0, true},
  };
  for (const auto &c : cases) {
    core_requests_testing::HandlerClient client(c.peer);
    if (c.kind) client.Identify(c.kind);
    // Eight words fill 32 bytes, so "rec" starts at the offset given in word 7.
    const auto request = core_requests_testing::message({0, 49, 12, c.kind, 0, 0, 9, 32}, "rec");
    pass_log_request(client.con(), core_requests_testing::header_of(request));
    if (c.refused) {
      const auto error = core_requests_testing::error_reply(client.Receive());
      EXPECT_EQ(error.type, 49u) << c.what;
      EXPECT_EQ(error.handle, 12u) << c.what;
      EXPECT_EQ(error.event_id, 0x1510007Bu) << c.what;
      EXPECT_NE(error.lines.find(core_requests_testing::errno_reason_line(EPERM)),
                std::string::npos)
          << c.what << error.lines;
    }
    // Forwarding a record sends no reply. This looks only at the client's socket, not at whether
    // the record reached pass_log_sink.
    client.ExpectNothingSent(13);
  }
}

}  // namespace
