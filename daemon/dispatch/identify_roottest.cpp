/*
 * Sends a first message as different users and checks who may identify as which kind: own-user
 * kinds are refused to a foreign uid with an error record, while root, or a kind without that
 * limit, gets the plain answer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "daemon/dispatch/scanner_testing.h"

namespace {

using namespace scanner_testing;

constexpr uid_t kOtherUser = 65534;

TEST(ClientIdentification, OwnUserAgentsOnlyFromRootOrTheConfiguredUser) {
  Scanner scanner(1, 0, 0);
  struct Case {
    uid_t uid;
    u32 client_id;
    bool refused;
  };
  const Case cases[] = {
      {kOtherUser, kScacheId, true},
      {kOtherUser, 0x2000700, true},   // zalg2
      {kOtherUser, 0x2000121, true},   // coordinator
      {0, kScacheId, false},
      {kOtherUser, kCliId, false},
  };
  for (const Case &c : cases) {
    const Reply reply = request_as(scanner, c.uid, frame({0, 1, 4, c.client_id, 0, 0}));
    ASSERT_FALSE(reply.words.empty());
    if (!c.refused) {
      EXPECT_EQ(reply.words, (std::vector<u32>{24, 1, 4, 0, 0, 0})) << std::hex << c.client_id;
      continue;
    }
    EXPECT_EQ(reply.words[1], 1u);
    EXPECT_EQ(reply.words[5], 24u);
    EXPECT_EQ(error_record(reply).id, 0x15100005u) << std::hex << c.client_id;
  }
  // Root's scache connection is accepted, so the one refusal leaves one event.
  EXPECT_EQ(count_events(0x151000C0, "scache"), 1);
}

}  // namespace
