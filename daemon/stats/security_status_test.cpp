// The protection-status word as a table over its inputs, the status items
// of words in their order, and what an update does without a request queue.
#include "daemon/stats/security_status.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/stats/status_summary.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"

namespace {

constexpr u32 kBase = SECURITY_ONDEMAND_ALL_ACT | SECURITY_TAKES_ACTION;

// Scanning runs, the engine offers everything, no profile is passive.
SecurityStatusFacts quiet() {
  SecurityStatusFacts f{};
  f.scanning = true;
  f.proxy_web_action_zero = true;
  f.proxy_mail_action_zero = true;
  f.command_line_action_zero = true;
  f.engine_capabilities = 0x1 | 0x100 | 0x400 | 0x800;
  return f;
}

TEST(SecurityWord, TableOverItsInputs) {
  using Change = void (*)(SecurityStatusFacts &);
  const struct {
    const char *name;
    Change change;
    u32 low, high;
  } cases[] = {
      {"quiet", [](SecurityStatusFacts &) {}, kBase, 0},
      {"no engine or scanning off", [](SecurityStatusFacts &f) { f.scanning = false; },
       kBase | SECURITY_SCANNING_OFF, 0},
      {"product update", [](SecurityStatusFacts &f) { f.product_update_waiting = true; },
       kBase | SECURITY_PRODUCT_UPDATE, 0},
      {"system updates", [](SecurityStatusFacts &f) { f.system_updates_waiting = true; },
       kBase | SECURITY_SYSTEM_UPDATES, 0},
      {"on-access active",
       [](SecurityStatusFacts &f) { f.onaccess_feature = f.onaccess_active = true; },
       kBase | SECURITY_ONACCESS_ACTIVE, 0},
      {"on-access offered, not active", [](SecurityStatusFacts &f) { f.onaccess_feature = true; },
       SECURITY_ONDEMAND_ALL_ACT, 0},
      {"active without the feature", [](SecurityStatusFacts &f) { f.onaccess_active = true; },
       kBase, 0},
      {"proxy web profile passive",
       [](SecurityStatusFacts &f) { f.proxy_offered = true, f.proxy_web_action_zero = false; },
       SECURITY_ONDEMAND_ALL_ACT, 0},
      {"proxy mail profile passive",
       [](SecurityStatusFacts &f) { f.proxy_offered = true, f.proxy_mail_action_zero = false; },
       SECURITY_ONDEMAND_ALL_ACT, 0},
      {"passive proxy profiles not offered",
       [](SecurityStatusFacts &f) { f.proxy_web_action_zero = f.proxy_mail_action_zero = false; },
       kBase, 0},
      {"command-line profile passive",
       [](SecurityStatusFacts &f) { f.ondemand_feature = true, f.command_line_action_zero = false; },
       SECURITY_ONDEMAND_ALL_ACT, 0},
      {"on-demand profiles all acting",
       [](SecurityStatusFacts &f) { f.ondemand_feature = f.ondemand_profile_acting = true; },
       kBase | SECURITY_ONDEMAND_SOME_ACT, 0},
      {"on-demand profiles mixed",
       [](SecurityStatusFacts &f) {
         f.ondemand_feature = f.ondemand_profile_acting = f.ondemand_profile_passive = true;
       },
       SECURITY_TAKES_ACTION | SECURITY_ONDEMAND_SOME_ACT, 0},
      {"profiles without the feature",
       [](SecurityStatusFacts &f) { f.ondemand_profile_acting = f.ondemand_profile_passive = true; },
       kBase, 0},
      {"engine lacks everything",
       [](SecurityStatusFacts &f) { f.engine_checked = true, f.engine_capabilities = 0; }, kBase,
       0x02000000 | 0x04000000 | 0x10000000 | 0x20000000},
      {"engine lacks 0x400 and 0x800",
       [](SecurityStatusFacts &f) { f.engine_checked = true, f.engine_capabilities = 0x101; },
       kBase, 0x10000000 | 0x20000000},
      {"engine not checked", [](SecurityStatusFacts &f) { f.engine_capabilities = 0; }, kBase, 0},
      {"no update task", [](SecurityStatusFacts &f) { f.update_task_missing = true; },
       kBase | SECURITY_NO_UPDATE_TASK, 0},
      {"updates paused", [](SecurityStatusFacts &f) { f.updates_paused = true; },
       kBase | SECURITY_UPDATES_PAUSED, 0},
      {"agent missing", [](SecurityStatusFacts &f) { f.agent_missing = true; },
       kBase | SECURITY_AGENT_MISSING, 0},
      {"detection data out of date", [](SecurityStatusFacts &f) { f.vdb_age_state = 3; },
       kBase | SECURITY_VDB_OUT_OF_DATE, 0},
      {"detection data older", [](SecurityStatusFacts &f) { f.vdb_age_state = 2; },
       kBase | SECURITY_VDB_OLDER, 0},
      {"detection data current", [](SecurityStatusFacts &f) { f.vdb_age_state = 1; }, kBase, 0},
      {"presentation mode", [](SecurityStatusFacts &f) { f.presentation = true; },
       kBase | SECURITY_PRESENTATION, 0},
  };
  for (const auto &c : cases) {
    SecurityStatusFacts facts = quiet();
    c.change(facts);
    const u64 word = security_status_compute(facts);
    EXPECT_EQ(static_cast<u32>(word), c.low) << c.name;
    EXPECT_EQ(static_cast<u32>(word >> 32), c.high) << c.name;
  }
}

using Items = std::vector<std::pair<int, u32>>;

void keep_item(void *user, int severity, u32 message) {
  static_cast<Items *>(user)->emplace_back(severity, message);
}

class StatusItems : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = zorvs_itype;
    record_ = *itype_record_by_type(ITYPE_TROV);
  }
  void TearDown() override {
    ce_runtime_release();
    rpc_api_destroy();
    zorvs_itype = saved_;
  }
  void Start(bool scanner, const std::string &features) {
    record_.scanner_enabled = scanner;
    zorvs_itype = &record_;
    const std::string doc = R"({"runtime": {"settings": {"features": )" + features + "}}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_runtime_attach_nowatch();
  }
  Items Of(u32 low, u32 high) {
    Items items;
    status_report_items(low, high, keep_item, &items);
    return items;
  }

  install_type record_{};
  install_type *saved_ = nullptr;
};

TEST_F(StatusItems, InTheOrderOfTheTable) {
  const std::string onaccess = R"({"onaccess": {"enabled": true}})";
  const std::string none = "{}";
  const struct {
    const char *name;
    bool scanner;
    const std::string &features;
    u32 low, high;
    Items items;
  } cases[] = {
      {"no engine, on-access offered and inactive", true, onaccess,
       SECURITY_SCANNING_OFF | SECURITY_ONDEMAND_ALL_ACT, 0,
       {{2, 0x12000004}, {2, 0x12000004}}},
      {"no engine, on-access not offered", true, none, SECURITY_SCANNING_OFF | kBase, 0,
       {{2, 0x12000004}}},
      {"no engine without the scanner", false, onaccess,
       SECURITY_SCANNING_OFF | SECURITY_ONDEMAND_ALL_ACT, 0, {}},
      {"on-access active, some profile passive", true, onaccess, SECURITY_ONACCESS_ACTIVE, 0,
       {{1, 0x12000004}}},
      {"on-access active and acting", true, onaccess, SECURITY_ONACCESS_ACTIVE | kBase, 0, {}},
      {"everything at once", true, onaccess,
       0x800000 | SECURITY_TAKES_ACTION | SECURITY_UPDATES_PAUSED | SECURITY_PRESENTATION |
           SECURITY_NO_UPDATE_TASK | SECURITY_PRODUCT_UPDATE | SECURITY_VDB_OUT_OF_DATE |
           SECURITY_VDB_OLDER | SECURITY_AGENT_MISSING | SECURITY_SYSTEM_UPDATES,
       0x1,
       {{2, 0x1410001C},
        {2, 0x12000004},
        {1, 0x12000017},
        {1, 0x12000009},
        {2, 0x12000013},
        {1, 0x12000003},
        {2, 0x12000015},
        {2, 0x12000024}}},
      {"engine incomplete, detection data older", true, none, kBase | SECURITY_VDB_OLDER, 0x1,
       {{1, 0x12000025}, {1, 0x12000016}}},
  };
  for (const auto &c : cases) {
    Start(c.scanner, c.features);
    EXPECT_EQ(Of(c.low, c.high), c.items) << c.name;
    ce_runtime_release();
    rpc_api_destroy();
  }
}

TEST_F(StatusItems, WebAndMailProtectionUnlessTheirBitsAreSet) {
  Start(false, R"({"web_protection": {"enabled": true}, "email_protection": {"enabled": true}})");
  EXPECT_EQ(Of(0, 0), (Items{{2, 0x12000006}, {2, 0x12000005}}));
  EXPECT_EQ(Of(0x100, 0), (Items{{2, 0x12000005}}));
  EXPECT_EQ(Of(0x180, 0), Items{});
}

TEST(SecurityStatusUpdate, WithoutARequestQueueOnlyCounts) {
  const u32 before = security_status_update_count();
  security_status_update(SECURITY_NOTIFY_ALWAYS | SECURITY_SEND_TO_GUI, nullptr);
  EXPECT_EQ(security_status_update_count(), before + 1);
  std::lock_guard<std::mutex> hold(security_status_lock);
  EXPECT_EQ(security_status, 0u);
}

}  // namespace
