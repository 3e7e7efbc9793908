// The agent's configuration RPC and the settings subscription against the
// fake daemon, each test in a private IPC namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/config_rpc.h"
#include "ipc/daemon_testing.h"
#include "ipc/ipc_testing.h"
#include "ipc/jsonrpc_messages.h"
#include "ipc/jsonrpc_testing.h"
#include "ipc/loop_socket.h"
#include "schema/generated/structs.h"

using daemon_testing::FakeDaemon;
using ipc_testing::EventCapture;
using jsonrpc_testing::json_is;

namespace {

// googletest takes ownership of the environment and deletes it, so it has to come from new.
// Registering it in a namespace-scope initializer puts it in place before any test runs.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new daemon_testing::DaemonPath);

constexpr u32 kStringList = 1645530171;
// Each fake starts with these settings. The tests below spell out the same values, so the two have
// to change together.
constexpr const char *kSettings =
    R"({"plugins.scache": {"enabled": 1, "port": 12345}, "plugins.list": ["a", "b"]})";

// Every test gets a fresh fixture, hence a fresh fake holding kSettings, so a write in one test
// does not show in the next. The fake outlives the agent: as a member it is destroyed only after
// TearDown has removed the RPC object.
class AgentRpc : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Ready());
    rpc_agent_create("TROV", IPC_COMPONENT_SCACHE, "scache");
  }
  void TearDown() override {
    rpc_api_destroy();
    // The limit is a process-wide variable that one test shortens, so the 30 s default is put back
    // for the tests that follow.
    rpc_agent_reply_timeout_ms = 30000;
  }

  FakeDaemon fake_{"trov-fake-rpc", kSettings};
};

TEST_F(AgentRpc, ScreenValuesGetRoundTrips) {
  json_t *got = rpc_api_screen_values_get(json_pack("[s]", "plugins.scache"), 0);
  EXPECT_TRUE(json_is(got, R"({"plugins.scache": {"enabled": 1, "port": 12345}})"));
  const std::vector<std::string> log = fake_.Log();
  ASSERT_EQ(log.size(), 1u);
  // The fake checked the request; the JSON operations send no name.
  EXPECT_EQ(log[0].substr(0, log[0].find(" ok ")),
            "2048 cookie=0 component=0x2000118 name=None class=0");
  EXPECT_NE(log[0].find(" ok "), std::string::npos) << log[0];
}

TEST_F(AgentRpc, TypedValuesRoundTrip) {
  StringList list{};
  ASSERT_EQ(rpc_api_get_typed_in_transaction(kStringList, &list, 0, "plugins.list", 0), 0);
  ASSERT_EQ(list.count, 2);
  EXPECT_STREQ(list.items[1], "b");
  // The decoded strings belong to the record and have to be released before list can be reused.
  rpc_free_typed(kStringList, &list, 0);

  // This record points at a stack array and a literal, so unlike a decoded one it must not go to
  // rpc_free_typed.
  char *items[] = {const_cast<char *>("c")};
  StringList change{items, 1};
  EXPECT_EQ(rpc_api_set_typed(kStringList, &change, 0, "plugins.list", 0), 0);
  EXPECT_TRUE(json_is(rpc_api_screen_values_get(json_pack("[s]", "plugins.list"), 0),
                      R"({"plugins.list": ["c"]})"));
  EXPECT_EQ(rpc_api_get_typed_default(kStringList, &list, 0, "plugins.nothing"), RPC_E_NOT_FOUND);

  for (const std::string &line : fake_.Log()) {
    EXPECT_NE(line.find(" ok "), std::string::npos) << line;
  }
  // The typed operations name the sender.
  EXPECT_NE(fake_.Log()[0].find("name=scache class=0"), std::string::npos) << fake_.Log()[0];
}

// Each call waits out its own 200 ms. The read gives none, the typed get reports the code it also
// uses for a missing path, and the write gives an error text, because none from a write would mean
// success.
TEST_F(AgentRpc, UnansweredRequestsEndAtTheTimeLimit) {
  ASSERT_TRUE(fake_.Command("silence"));
  rpc_agent_reply_timeout_ms = 200;
  EventCapture events;
  EXPECT_EQ(rpc_api_screen_values_get(json_pack("[s]", "plugins.scache"), 0), nullptr);
  StringList list{};
  EXPECT_EQ(rpc_api_get_typed_in_transaction(kStringList, &list, 0, "plugins.list", 0),
            RPC_E_NOT_FOUND);
  EXPECT_TRUE(json_is(rpc_api_screen_values_set(json_pack("{s:i}", "a", 1), 0),
                      ("\"" + std::string(RPC_NO_REPLY) + "\"").c_str()));
  // One event per unanswered request: three calls, three events.
  EXPECT_EQ(events.ids(), (std::vector<u32>{0x1410000F, 0x1410000F, 0x1410000F}));
}

TEST_F(AgentRpc, SubscriptionReceivesPushes) {
  SLoopSocket *conn = daemon_connect_sync(6, 1);
  ASSERT_NE(conn, nullptr);
  ipc_subscribe_settings(conn, IPC_COMPONENT_SCACHE, "scache", 3, "plugins.scache");
  IpcMessageHeader *reply = conn->ReceiveMessage(-1);
  ASSERT_EQ(reply->id, IPC_MSG_SUBSCRIBE);
  EXPECT_EQ(reply->sender_value, 3u);  // matched to the request by its cookie
  u32 subscription = 0;
  ASSERT_EQ(ipc_unpack_subscribe_reply(reply, &subscription), 0);

  ASSERT_TRUE(fake_.Command("push"));
  IpcMessageHeader *push = conn->ReceiveMessage(-1);
  const char *text = nullptr;
  u32 pushed_to = 0;
  ASSERT_EQ(ipc_unpack_settings_push(push, &text, &pushed_to), 0u);
  EXPECT_EQ(pushed_to, subscription);
  json_t *result = json_rpc_parse_reply(text, nullptr);
  // The parsed value does not depend on the message's memory, so it stays usable after the push is
  // freed.
  free(push);
  json_t *settings = nullptr;
  ASSERT_EQ(json_unpack(result, "{s:o}", "plugins.scache", &settings), 0);
  // settings is borrowed from result, as "o" takes no new reference. The incref gives json_is one
  // of its own, and result is released separately below.
  EXPECT_TRUE(json_is(json_incref(settings), R"({"enabled": 1, "port": 12345})"));
  json_decref(result);

  ASSERT_TRUE(fake_.Command("push-error"));
  push = conn->ReceiveMessage(-1);
  EXPECT_EQ(ipc_unpack_settings_push(push, &text, &pushed_to), 5u);
  free(push);

  ipc_unsubscribe_settings(conn, IPC_COMPONENT_SCACHE, "scache", 3, subscription);
  ipc_send_id1_check(conn, IPC_COMPONENT_SCACHE, "scache");  // the fake has read the 2051
  conn->Unref();
  const std::vector<std::string> log = fake_.Log();
  // One entry for each of the three messages sent on conn; the two pushes add none.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0],
            "2050 cookie=3 component=0x2000118 name=scache path=plugins.scache "
            "subscription=" +
                std::to_string(subscription));
  EXPECT_EQ(log[1], "2051 cookie=3 component=0x2000118 name=scache subscription=" +
                        std::to_string(subscription));
}

}  // namespace
