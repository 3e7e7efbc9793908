// The scan-cache client's settings as the engine reads them back, over the
// in-memory engine: the server list and key forms for each kind of setting,
// the runtime flag and the client switch, the reads before the observer
// exists and after it is gone, changes followed, and broken settings.
#include "daemon/services/scache_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/services/config_observers.h"
#include "ipc/config_rpc.h"

namespace {

// What one read handed over; servers is the text without its terminator.
struct Read {
  // Neither 0 nor 5000, the two results the callback gives, so a Read that was not filled in
  // cannot pass for a real one.
  int result = -1;
  // Tells a missing block from an empty text, which would look the same in servers.
  bool servers_set = false;
  std::u16string servers;
  bool terminated = false;
  bool key_set = false;
  std::vector<u8> key;
  u32 key_len = 0;
};

// Plays the engine's part: calls the callback, copies what it hands over and frees both blocks, so
// a test can read as often as it likes without owning memory.
Read read_settings() {
  // The callback leaves an output alone when it has nothing to give, so these start as null and 0;
  // otherwise the tests and frees below would work on garbage.
  u16 *servers = nullptr;
  void *key = nullptr;
  u32 key_len = 0;
  Read r;
  r.result = zorvs_daemon_get_vmcache_settings(&servers, &key, &key_len);
  if (servers) {
    r.servers_set = true;
    // Counts 16-bit units, not bytes, up to the zero that ends the text.
    size_t n = 0;
    while (servers[n]) ++n;
    r.servers.assign(reinterpret_cast<const char16_t *>(servers), n);
    r.terminated = servers[n] == 0;
  }
  if (key) {
    r.key_set = true;
    const auto *bytes = static_cast<const u8 *>(key);
    // An empty key is still a 2-byte block.
    r.key.assign(bytes, bytes + (key_len ? key_len : 2));
  }
  r.key_len = key_len;
  // The Read holds copies by now, and free accepts null when nothing was handed over.
  free(servers);
  free(key);
  return r;
}

class ScacheClient : public testing::Test {
 protected:
  // Starts from a complete client with the feature flag on, so a test that changes one value knows
  // the rest.
  void SetUp() override { Reset(R"({"enabled": true, "server": "10.1.2.3", "port": 3537,
                                   "key": "abc"})", true); }
  // Both observers go before the RPC object, the same order Reset keeps.
  void TearDown() override {
    ce_scache_client_release();
    ce_runtime_release();
    rpc_api_destroy();
  }
  // Loads a fresh document, with client pasted in as raw JSON, and attaches only the runtime
  // observer. The test attaches the scan-cache client itself, so it can also look at the state
  // before that, or at an attach that ends the process.
  void Reset(const char *client, bool feature) {
    // A table test calls Reset again after SetUp, so whatever the previous round attached has to
    // go first.
    ce_scache_client_release();
    ce_runtime_release();
    const std::string doc =
        std::string(R"({"runtime": {"settings": {"features": {"scache_client": {"enabled": )") +
        (feature ? "true" : "false") + R"(}}}}, "daemon": {"settings": {"scache": )" + client +
        "}}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_api_destroy();
    rpc_daemon_create("TROV", nullptr, nullptr);
    // Comes after the new document is in place: this snapshot follows no later changes, so the
    // flag it holds is the one read now.
    ce_runtime_attach_nowatch();
  }
};

TEST_F(ScacheClient, WhatTheEngineReadsBack) {
  const std::vector<u8> abc = {'a', 0, 'b', 0, 'c', 0};
  struct Case {
    const char *settings;
    bool feature;
    bool servers_set;
    std::u16string servers;
    bool key_set;
    std::vector<u8> key;
  };
  // Only the low 16 bits of a port count: 65536 becomes 0 and leaves the server alone, while 65537
  // becomes 1 and gives "cache.example:1". An integer serves as the enabled value too, with 1 on
  // and 0 off.
  const Case cases[] = {
      {R"({"enabled": true, "server": "10.1.2.3", "port": 3537, "key": "abc"})", true, true,
       u"10.1.2.3:3537", true, abc},
      {R"({"enabled": 1, "server": "10.1.2.3", "port": 0, "key": "abc"})", true, true,
       u"10.1.2.3", true, abc},
      {R"({"enabled": true, "server": "10.1.2.3", "port": 65536, "key": "abc"})", true, true,
       u"10.1.2.3", true, abc},
      {R"({"enabled": true, "server": "cache.example", "port": 65537, "key": "abc"})", true,
       true, u"cache.example:1", true, abc},
      {R"({"enabled": true, "server": "", "port": 3537, "key": "abc"})", true, false, u"", true,
       abc},
      {R"({"enabled": true, "server": "10.1.2.3", "port": 3537, "key": ""})", true, true,
       u"10.1.2.3:3537", true, {0, 0}},
      // The bytes the cache server derives from the same text.
      {R"({"enabled": true, "server": "h", "port": 1, "key": "k\u00e9\u20ac"})", true, true,
       u"h:1", true, {'k', 0, 0xE9, 0, 0xAC, 0x20}},
      {R"({"enabled": true, "server": "10.1.2.3", "port": 3537, "key": "abc"})", false, false,
       u"", false, {}},
      {R"({"enabled": false, "server": "10.1.2.3", "port": 3537, "key": "abc"})", true, false,
       u"", false, {}},
      {R"({"enabled": 0, "server": "10.1.2.3", "port": 3537, "key": "abc"})", true, false, u"",
       false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.settings) + (c.feature ? " flag on" : " flag off"));
    Reset(c.settings, c.feature);
    // Without an engine there is nobody to notify; the attach just takes the snapshot that
    // read_settings then reads.
    ce_scache_client_attach(nullptr);
    const Read r = read_settings();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.servers_set, c.servers_set);
    EXPECT_EQ(r.servers, c.servers);
    EXPECT_TRUE(!r.servers_set || r.terminated);
    EXPECT_EQ(r.key_set, c.key_set);
    EXPECT_EQ(r.key, c.key);
    // Two zero bytes in the table stand for the empty key, whose block is 2 bytes long but whose
    // reported length is 0. Key "abc" reports 6.
    const bool empty_key = c.key == std::vector<u8>(2, 0);
    EXPECT_EQ(r.key_len, c.key_set && !empty_key ? c.key.size() : 0u);
  }
}

TEST_F(ScacheClient, NotAvailableBeforeAttachAndAfterRelease) {
  // The outputs start with values that are neither null nor 0, so a write of either kind on the
  // 5000 path would show.
  u16 sentinel_server = 7;
  u8 sentinel_key = 9;
  // Round 0 reads before the first attach; round 1 reads after the release at the end of round 0.
  for (int round = 0; round < 2; ++round) {
    u16 *servers = &sentinel_server;
    void *key = &sentinel_key;
    u32 key_len = 42;
    EXPECT_EQ(zorvs_daemon_get_vmcache_settings(&servers, &key, &key_len), 5000);
    EXPECT_EQ(servers, &sentinel_server);
    EXPECT_EQ(key, &sentinel_key);
    EXPECT_EQ(key_len, 42u);
    if (round == 0) {
      ce_scache_client_attach(nullptr);
      // Shows that the observer did work in between, so the 5000 of round 1 is the effect of the
      // release.
      EXPECT_EQ(read_settings().result, 0);
      ce_scache_client_release();
    }
  }
}

TEST_F(ScacheClient, FollowsChangesAndTheFlagAtEachRead) {
  ce_scache_client_attach(nullptr);
  fake_engine::Set("daemon.settings.scache.server", R"("cache.example")");
  // The port still comes from SetUp: changing one member takes a new snapshot of the whole node.
  EXPECT_EQ(read_settings().servers, u"cache.example:3537");
  fake_engine::Set("daemon.settings.scache.key", R"("xy")");
  EXPECT_EQ(read_settings().key, (std::vector<u8>{'x', 0, 'y', 0}));
  fake_engine::Set("daemon.settings.scache.enabled", "false");
  EXPECT_FALSE(read_settings().servers_set);
  // Switched on again so that only the runtime flag can account for the empty read that follows.
  fake_engine::Set("daemon.settings.scache.enabled", "true");
  fake_engine::Set("runtime.settings.features.scache_client.enabled", "false");
  // The runtime snapshot here follows no changes: rebuild it as its
  // observer would.
  ce_runtime_release();
  ce_runtime_attach_nowatch();
  const Read off = read_settings();
  // Still 0 and not 5000, because the client's observer stays attached; only the flag is off.
  EXPECT_EQ(off.result, 0);
  EXPECT_FALSE(off.servers_set);
  EXPECT_FALSE(off.key_set);
}

TEST_F(ScacheClient, MissingOrMistypedMembersAreBrokenSettings) {
  // Each text breaks a single member: the first four leave one out, the last three give one the
  // wrong kind.
  for (const char *settings : {
           R"({"server": "h", "port": 1, "key": "k"})",
           R"({"enabled": true, "port": 1, "key": "k"})",
           R"({"enabled": true, "server": "h", "key": "k"})",
           R"({"enabled": true, "server": "h", "port": 1})",
           R"({"enabled": true, "server": 5, "port": 1, "key": "k"})",
           R"({"enabled": true, "server": "h", "port": "1", "key": "k"})",
           R"({"enabled": true, "server": "h", "port": 1, "key": null})",
       }) {
    SCOPED_TRACE(settings);
    Reset(settings, true);
    // The attach runs in a child process, as the broken settings end it with status 70; the parent
    // goes on to the next text with nothing attached. The empty pattern accepts any error output.
    EXPECT_EXIT(ce_scache_client_attach(nullptr), testing::ExitedWithCode(70), "");
  }
}

}  // namespace
