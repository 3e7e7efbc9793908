// The "plugins.scache" observer over the in-memory engine: the scan-cache
// agent runs only where the installation has the server and the settings
// enable it, following later changes.
#include "daemon/guests/ce_scache.h"

#include <gtest/gtest.h>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/guests/agents.h"
#include "daemon/services/config_observers.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"

namespace {

// The observer runs as on a cache server, over an in-memory document that a test can replace or
// edit. Reset swaps the whole document and rebuilds the RPC side, so it belongs before an attach,
// while a single value set during an attach must show in the next answer of the start predicate.
// TearDown releases the observer before it destroys the RPC side, and restores the installation
// record last.
class Scache : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = zorvs_itype;
    zorvs_itype = itype_record_by_type(ITYPE_TROV);
    Reset(R"({"enabled": true, "port": 3310})");
  }
  void TearDown() override {
    ce_scache_release();
    rpc_api_destroy();
    zorvs_itype = saved_;
  }
  void Reset(const char *scache) {
    const std::string doc = std::string(R"({"plugins": {"scache": )") + scache + "}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_api_destroy();
    rpc_daemon_create("TROV", nullptr, nullptr);
  }
  install_type *saved_ = nullptr;
};

TEST_F(Scache, EnabledFlagAndPort) {
  struct Case {
    const char *settings;
    bool enabled;
    u32 port;
  };
  // The integer 1 enables the server just as true does. 4294967297 is 2^32 + 1, of which 1
  // remains, and a port given as text is not converted but reads as 0.
  const Case cases[] = {
      {R"({"enabled": true, "port": 3310})", true, 3310},
      {R"({"enabled": false, "port": 3310})", false, 3310},
      {R"({"enabled": 1, "port": 1})", true, 1},
      {R"({"enabled": 0})", false, 0},
      {R"({"enabled": true, "port": 4294967297})", true, 1},
      {R"({"enabled": true, "port": "3310"})", true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.settings);
    Reset(c.settings);
    ce_scache_attach();
    ASSERT_NE(ce_scache, nullptr);
    CEScache *snapshot = ce_scache->Get();
    EXPECT_EQ(snapshot->enabled, c.enabled);
    EXPECT_EQ(snapshot->port, c.port);
    snapshot->Unref();
    EXPECT_EQ(scache_agent_enabled(), c.enabled);
    ce_scache_release();
    // The release also clears the pointer, which is what makes the predicate answer false and lets
    // the next case attach afresh.
    EXPECT_EQ(ce_scache, nullptr);
    EXPECT_FALSE(scache_agent_enabled());
  }
}

TEST_F(Scache, FollowsChanges) {
  ce_scache_attach();
  EXPECT_TRUE(scache_agent_enabled());
  fake_engine::Set("plugins.scache.enabled", "false");
  EXPECT_FALSE(scache_agent_enabled());
  fake_engine::Set("plugins.scache.enabled", "true");
  EXPECT_TRUE(scache_agent_enabled());
}

TEST_F(Scache, InstallationsWithoutTheServerHaveNoObserver) {
  // The flag is changed in a copy, so the shared record keeps it for other tests.
  install_type without = *zorvs_itype;
  without.scache_enabled = false;
  zorvs_itype = &without;
  ce_scache_attach();
  EXPECT_EQ(ce_scache, nullptr);
  EXPECT_FALSE(scache_agent_enabled());
  ce_scache_release();
  // Neither the skipped attach nor the release without an observer may leave a watch in the
  // engine.
  EXPECT_EQ(fake_engine::WatchCount(), 0);
}

TEST_F(Scache, MissingEnabledIsABrokenSetting) {
  Reset(R"({"port": 3310})");
  // The attach runs in a child process, because a missing "enabled" ends the process instead of
  // reading as false.
  EXPECT_EXIT(ce_scache_attach(), testing::ExitedWithCode(70), "");
}

}  // namespace
