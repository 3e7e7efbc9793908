// The guest-protection agent's TCP port in chain "trov" beside the scan
// cache's UDP port, against the sandbox's tool recorders, on an appliance
// with guest protection: each change rewrites both rules in one batch, and
// releasing either plug-in keeps the other's rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/cmdline/daemon_options.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/guests/agents.h"
#include "daemon/guests/ce_scache.h"
#include "daemon/guests/sva_link.h"
#include "daemon/mgmt/config_observers.h"
#include "daemon/services/config_observers.h"
#include "ipc/config_rpc.h"
#include "platform/components.h"
#include "platform/install_type.h"
#include "tests/harness/tool_log.h"

namespace {

const char kSudo[] = "/usr/bin/sudo";
const char kSave[] = "/sbin/iptables-save";
const char kRestore[] = "/sbin/iptables-restore";
const char kDeleteChain[] = "iptables --table filter --delete-chain trov";

// A table in which the chain exists, is reached from INPUT and has no rules yet. It is set once as
// the output of iptables-save, so rules in a later batch do not come from this listing.
const char kListing[] =
    "*filter\n:INPUT ACCEPT [0:0]\n:trov - [0:0]\n-A INPUT -j trov\nCOMMIT\n";
// The ports here and in kTcp have to match the document that SetUp loads.
const char kUdp[] = "-A trov -p udp --dport 3310 -j ACCEPT\n";
const char kTcp[] = "-A trov -p tcp --dport 8080 -j ACCEPT\n";

// The batches fed to iptables-restore and whether the chain was deleted.
std::vector<std::string> batches(bool *deleted) {
  std::vector<std::string> fed;
  *deleted = false;
  for (const RecordedRun &r : tool_log_runs()) {
    if (r.tool == kRestore) fed.push_back(r.input);
    // Rebuilds the command from the tool's base name and the arguments after argv[0], so that the
    // directory of the tool does not matter. A tool without a slash keeps its whole name, because
    // npos + 1 is 0.
    std::string line = r.tool.substr(r.tool.rfind('/') + 1);
    for (size_t i = 1; i < r.argv.size(); ++i) line += " " + r.argv[i];
    if (line == kDeleteChain) *deleted = true;
  }
  // Clearing the log limits the next call to the runs made after this one. Some callers ignore the
  // result and use the call just for that.
  tool_log_clear();
  return fed;
}

class GuestPort : public testing::Test {
 protected:
  void SetUp() override {
    if (tool_recorders_root().empty()) GTEST_SKIP() << "needs the sandbox's tool recorders";
    tool_recorder_set(kSudo, "mode", "run-args");
    tool_recorder_set(kRestore, "input", "read");
    tool_recorder_set(kSave, "stdout", kListing);
    saved_ = zorvs_itype;
    // The fixture changes its own copy of the install record and points zorvs_itype at it, so the
    // shared record stays as it was. TearDown puts the saved pointer back.
    appliance_ = *itype_record_by_type(ITYPE_TROVA);
    appliance_.sva_enabled = true;
    appliance_.scanner_enabled = true;
    zorvs_itype = &appliance_;
    ASSERT_TRUE(itype_is_appliance(1) && itype_has_scache(1) && itype_has_sva(1));
    ug_is_daemon_process = 0;
    const char *doc = R"({"plugins": {"scache": {"enabled": true, "port": 3310},
        "sva": {"enabled": 1, "epsec_port": 8080, "msg_mdm_intervals": {
          "protection_status": {"min_repeat_time": 0, "max_repeat_time": 0},
          "policy_status": {"repeat_time": 0}}}}})";
    fake_engine::Reset(json_loads(doc, 0, nullptr));
    rpc_api_destroy();
    rpc_daemon_create("TROVA", nullptr, nullptr);
    // Drops whatever the set-up itself ran, so that a test sees its own runs.
    tool_log_clear();
  }
  void TearDown() override {
    // The test bodies release the plug-ins too, so these calls also run on plug-ins that are
    // already released. They come before the configuration connection and the install record go.
    ce_sva_release();
    ce_scache_release();
    rpc_api_destroy();
    zorvs_itype = saved_;
    ug_is_daemon_process = 1;
  }

  install_type appliance_{};
  install_type *saved_ = nullptr;
};

TEST_F(GuestPort, BothRulesStayUntilTheirOwnPlugInGoes) {
  bool deleted = false;
  ce_scache_attach();
  ce_sva_attach();
  ASSERT_NE(sva_observer, nullptr);
  EXPECT_TRUE(sva_agent_enabled());
  // Attaching may write more than one batch, so only the last is checked. It must hold the UDP
  // rule directly followed by the TCP rule.
  std::vector<std::string> fed = batches(&deleted);
  ASSERT_FALSE(fed.empty());
  EXPECT_NE(fed.back().find(std::string(kUdp) + kTcp), std::string::npos) << fed.back();

  // A port change rewrites both rules in one batch.
  fake_engine::Set("plugins.sva.epsec_port", "8081");
  // The log was emptied by the previous call, so the single batch expected here comes from the
  // port change.
  fed = batches(&deleted);
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_NE(fed[0].find(std::string(kUdp) + "-A trov -p tcp --dport 8081 -j ACCEPT\n"),
            std::string::npos)
      << fed[0];

  // Releasing the guests' plug-in keeps the cache's rule and the chain.
  ce_sva_release();
  EXPECT_EQ(sva_observer, nullptr);
  EXPECT_FALSE(sva_agent_enabled());
  fed = batches(&deleted);
  // The cache's rule still needs the chain, so the batch is rewritten without the TCP rule and the
  // chain stays.
  EXPECT_FALSE(deleted);
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_NE(fed[0].find(kUdp), std::string::npos);
  EXPECT_EQ(fed[0].find("-p tcp"), std::string::npos) << fed[0];

  // And the other way round.
  ce_sva_attach();
  batches(&deleted);
  ce_scache_release();
  fed = batches(&deleted);
  EXPECT_FALSE(deleted);
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].find("-p udp"), std::string::npos) << fed[0];
  EXPECT_NE(fed[0].find("-A trov -p tcp --dport 8081 -j ACCEPT\n"), std::string::npos);
  ce_sva_release();
  batches(&deleted);
  // Each release before this one left the other plug-in attached. Here neither is left.
  EXPECT_TRUE(deleted) << "the last user deletes the chain";
}

TEST_F(GuestPort, WithoutGuestProtectionThereIsNoObserverAndNoAgent) {
  // zorvs_itype points at this record, so the change takes effect before the attach below.
  appliance_.sva_enabled = false;
  ce_sva_attach();
  EXPECT_EQ(sva_observer, nullptr);
  EXPECT_FALSE(sva_agent_enabled());
  ce_sva_release();
  // Port 8080 is still configured, yet neither the attach nor the release may start a tool.
  EXPECT_TRUE(tool_log_runs().empty());
}

}  // namespace
