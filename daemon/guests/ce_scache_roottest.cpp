// The scan-cache plug-in's packet-filter half against the sandbox's tool
// recorders: an appliance's scanner opens the configured UDP port in chain
// "trov" and follows the settings; the manager and other installations
// never run a packet-filter tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/cmdline/daemon_options.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/guests/ce_scache.h"
#include "daemon/protect/iptables.h"
#include "daemon/services/config_observers.h"
#include "ipc/config_rpc.h"
#include "platform/components.h"
#include "platform/install_type.h"
#include "tests/harness/tool_log.h"

namespace {

// Attach, settings changes and release run against recorded tools, and the tests compare the
// command lines and the batches fed to iptables-restore. The fixture poses as an appliance's
// scanner with port 3310 configured in an in-memory engine. The output of iptables-save is canned,
// so the code sees the listing last set by the test, not the result of its own earlier writes.
// Collecting the runs also empties the log, so a check covers only what ran since the one before.
const char kSudo[] = "/usr/bin/sudo";
const char kSave[] = "/sbin/iptables-save";
const char kRestore[] = "/sbin/iptables-restore";

// The rule has "-m udp", as iptables-save prints it, while the code adds rules without it. A
// deletion has to repeat the listed form.
const char kWithJump[] =
    "*filter\n:INPUT ACCEPT [0:0]\n:trov - [0:0]\n-A INPUT -j trov\n"
    "-A trov -p udp -m udp --dport 3310 -j ACCEPT\nCOMMIT\n";

// The tools run and the batches fed to iptables-restore, in order.
std::vector<std::string> tools_run(std::vector<std::string> *batches) {
  std::vector<std::string> run;
  for (const RecordedRun &r : tool_log_runs()) {
    // A tool started through sudo is to count once, under its own name.
    if (r.tool == kSudo) continue;
    // Keeps the base name and skips argv[0], so "/sbin/iptables-save" with two arguments becomes
    // "iptables-save --table filter".
    std::string line = r.tool.substr(r.tool.rfind('/') + 1);
    for (size_t i = 1; i < r.argv.size(); ++i) line += " " + r.argv[i];
    run.push_back(line);
    if (r.tool == kRestore) batches->push_back(r.input);
  }
  tool_log_clear();
  return run;
}

class ScachePacketFilter : public testing::Test {
 protected:
  void SetUp() override {
    if (tool_recorders_root().empty()) GTEST_SKIP() << "needs the sandbox's tool recorders";
    tool_recorder_set(kSudo, "mode", "run-args");
    tool_recorder_set(kRestore, "input", "read");
    Listing(kWithJump);
    saved_ = zorvs_itype;
    appliance_ = *itype_record_by_type(ITYPE_TROVA);
    // Points into the fixture, so TearDown has to put the saved pointer back before the fixture is
    // gone.
    zorvs_itype = &appliance_;
    ASSERT_TRUE(itype_is_appliance(1) && itype_has_scache(1));
    // With any value but 1 this process counts as the scanner, which may change the packet filter.
    ug_is_daemon_process = 0;
    const char *doc = R"({"plugins": {"scache": {"enabled": true, "port": 3310}}})";
    fake_engine::Reset(json_loads(doc, 0, nullptr));
    rpc_api_destroy();
    rpc_daemon_create("TROVA", nullptr, nullptr);
    tool_log_clear();
  }
  void TearDown() override {
    // Comes before the two globals are restored, because the release checks both to decide whether
    // it has a chain to remove.
    ce_scache_release();
    rpc_api_destroy();
    zorvs_itype = saved_;
    ug_is_daemon_process = 1;
  }
  static void Listing(const char *text) { tool_recorder_set(kSave, "stdout", text); }

  install_type appliance_{};
  install_type *saved_ = nullptr;
};

TEST_F(ScachePacketFilter, TheScannerOpensThePortAndFollowsIt) {
  std::vector<std::string> batches;
  Listing("*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n");
  ce_scache_attach();
  // The listing has neither chain nor jump. Creating the chain takes the first save and
  // --new-chain, the jump takes the second save and the restore, and the last save belongs to the
  // port rule, which stops there.
  EXPECT_EQ(tools_run(&batches),
            (std::vector<std::string>{"iptables-save --table filter",
                                      "iptables --table filter --new-chain trov",
                                      "iptables-save --table filter", "iptables-restore -n",
                                      "iptables-save --table filter"}));
  // Without chain "trov" in the canned listing the rule cannot be written.
  EXPECT_EQ(batches, std::vector<std::string>{"*filter\n-I INPUT 1 -j trov\nCOMMIT\n"});
  ce_scache_release();
  tool_log_clear();

  batches.clear();
  Listing(kWithJump);
  ce_scache_attach();
  // Chain and jump are both listed now, so their two steps only read the table, and the single
  // restore is the port rule's.
  EXPECT_EQ(tools_run(&batches),
            (std::vector<std::string>{"iptables-save --table filter",
                                      "iptables-save --table filter",
                                      "iptables-save --table filter", "iptables-restore -n"}));
  // Stays the rule to delete in the later batches too, whatever port was set in between, because
  // the canned listing does not change.
  const std::string old_rule = "-D trov -p udp -m udp --dport 3310 -j ACCEPT\n";
  EXPECT_EQ(batches, std::vector<std::string>{"*filter\n" + old_rule +
                                              "-A trov -p udp --dport 3310 -j ACCEPT\nCOMMIT\n"});

  struct Change {
    const char *port;
    std::string rules;
  };
  // 65536 and 0 lie just outside the valid range: the old rule is still deleted but none is added,
  // which closes the port. 1 is the lowest port that gets a rule.
  const Change changes[] = {
      {"3311", "-A trov -p udp --dport 3311 -j ACCEPT\n"},
      {"65536", ""},
      {"0", ""},
      {"1", "-A trov -p udp --dport 1 -j ACCEPT\n"},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.port);
    batches.clear();
    fake_engine::Set("plugins.scache.port", c.port);
    EXPECT_EQ(tools_run(&batches),
              (std::vector<std::string>{"iptables-save --table filter", "iptables-restore -n"}));
    EXPECT_EQ(batches, std::vector<std::string>{"*filter\n" + old_rule + c.rules + "COMMIT\n"});
  }
  // The port is opened whether or not the cache is enabled.
  batches.clear();
  fake_engine::Set("plugins.scache.enabled", "false");
  tools_run(&batches);
  // Port 1 is what the last case of the loop left in the settings.
  EXPECT_EQ(batches, std::vector<std::string>{"*filter\n" + old_rule +
                                              "-A trov -p udp --dport 1 -j ACCEPT\nCOMMIT\n"});

  batches.clear();
  ce_scache_release();
  // iptables refuses to delete a chain that is still referenced or holds rules, so one batch
  // removes the jump and flushes the chain before --delete-chain runs.
  EXPECT_EQ(tools_run(&batches),
            (std::vector<std::string>{"iptables-save --table filter", "iptables-restore -n",
                                      "iptables --table filter --delete-chain trov"}));
  EXPECT_EQ(batches, std::vector<std::string>{"*filter\n-D INPUT -j trov\n-F trov\nCOMMIT\n"});
}

TEST_F(ScachePacketFilter, TheManagerAndOtherInstallationsRunNoTool) {
  install_type cache_server = *itype_record_by_type(ITYPE_TROV);
  struct Case {
    const char *label;
    install_type *record;
    int daemon_process;
  };
  // Each case fails one half of the condition: the first has the right installation but the wrong
  // process, the second the reverse.
  const Case cases[] = {
      {"the appliance's manager", &appliance_, 1},
      {"a cache server's scanner", &cache_server, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    zorvs_itype = c.record;
    ug_is_daemon_process = c.daemon_process;
    ce_scache_attach();
    // Shows that the settings are observed in both cases, so the empty log does not come from a
    // skipped attach.
    ASSERT_NE(ce_scache, nullptr);
    fake_engine::Set("plugins.scache.port", "3311");
    ce_scache_release();
    EXPECT_EQ(tool_log_runs().size(), 0u);
  }
}

TEST(ScacheInputRule, MatchesOnlyTheJumpFromInput) {
  char input[] = "INPUT", trov[] = "trov", output[] = "OUTPUT", trovx[] = "trov2";
  // "trov2" shows that the whole target name is compared, not a prefix, and the last two rules
  // that a null target or chain is no match.
  const iptables_rule rules[] = {
      {input, trov, nullptr, nullptr},  {output, trov, nullptr, nullptr},
      {input, trovx, nullptr, nullptr}, {input, nullptr, nullptr, nullptr},
      {nullptr, trov, nullptr, nullptr},
  };
  const bool expected[] = {true, false, false, false, false};
  for (size_t i = 0; i < sizeof rules / sizeof rules[0]; ++i)
    EXPECT_EQ(scache_input_rule_match(&rules[i], nullptr), expected[i]) << i;
}

}  // namespace
