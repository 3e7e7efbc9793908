// The enforcement answer, the menu locks it implies and when updates count
// as available.
#include "syscon/screens/enforced.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/install_type.h"
#include "syscon/console_settings.h"
#include "syscon/screens/views.h"
#include "syscon/widgets/menu.h"
#include "syscon/widgets/reactions.h"

namespace {

// Checks how enforcement answers reach the table, the group flags and the menu rows, and when
// updates count as available. Tests build a reply with flags() and answer(), feed it to
// apply_enforced_flags as the daemon's text and read back the rows' enabled values. The table, the
// group flags, cfg and the status word are globals that outlive a test, so SetUp first clears the
// paths used here. The fixture lends its own menu and install record to the globals current_menu
// and zorvs_itype, and TearDown takes them back.
std::string answer(const std::string &result) { return "{\"id\":0,\"result\":" + result + "}"; }

// Gives each path the same value. A comma is added once out holds more than the opening brace, so
// the value 1 with paths a and b yields {"a":1,"b":1}.
std::string flags(const char *value, std::initializer_list<const char *> paths) {
  std::string out = "{";
  for (const char *path : paths) out += std::string(out.size() > 1 ? "," : "") + "\"" + path + "\":" + value;
  return out + "}";
}

class Enforced : public testing::Test {
 protected:
  void SetUp() override {
    // A copy, so tests can change what the install type offers without touching the shared record.
    record_ = *itype_record_at(1);  // the appliance: system updates only
    zorvs_itype = &record_;
    menu_ = new Menu({0, 0, 0, 0}, 10);
    // Ids 1 to 5 match the MENU_ constants; Enabled relies on this order when it looks up row id
    // at index id - 1.
    for (int id = 1; id <= 5; ++id) menu_->AddRow(("row " + std::to_string(id)).c_str())->id = id;
    // Set before the flags are applied, so that update_menu_locks already works on this menu's
    // rows.
    current_menu = menu_;
    apply_enforced_flags(answer(flags("{\"set_by_zal_flag\":0}",
                                      {"plugins.scache.cache_entries", "plugins.scache.hmac_key",
                                       "plugins.scache.port", "plugins.syscon.admin_password",
                                       "plugins.syscon.updates_enabled",
                                       "plugins.syscon.system_upd_enabled",
                                       "daemon.settings.appliance.ssh_enabled",
                                       "daemon.settings.appliance.ssh_password",
                                       "daemon.settings.proxy.server.address"}))
                             .c_str());
  }
  void TearDown() override {
    // Cleared before the menu is deleted, so the global never points to a freed menu.
    current_menu = nullptr;
    delete menu_;
    zorvs_itype = nullptr;
  }
  int Enabled(int id) { return menu_->rows()[static_cast<size_t>(id - 1)]->enabled; }

  install_type record_;
  Menu *menu_ = nullptr;
};

TEST_F(Enforced, AnEntryEnforcesOnlyAsAnObjectWithAPositiveIntegerFlag) {
  const struct {
    const char *value;
    bool enforced;
  } cases[] = {
      {"{\"set_by_zal_flag\":1}", true},    {"{\"set_by_zal_flag\":7}", true},
      {"{\"set_by_zal_flag\":0}", false},   {"{\"set_by_zal_flag\":-1}", false},
      {"{\"set_by_zal_flag\":\"1\"}", false}, {"{\"set_by_zal_flag\":true}", false},
      {"{\"set_by_zal_flag\":1.5}", false}, {"{}", false},
      {"1", false},                         {"[1]", false},
      {"null", false},
  };
  for (const auto &c : cases) {
    // Each case starts from an enforced setting, so a case expecting false proves that the entry
    // cleared the flag and not merely that it was never set.
    apply_enforced_flags(answer(flags("{\"set_by_zal_flag\":1}", {"plugins.syscon.admin_password"})).c_str());
    ASSERT_TRUE(setting_enforced("plugins.syscon.admin_password"));
    apply_enforced_flags(answer(flags(c.value, {"plugins.syscon.admin_password"})).c_str());
    EXPECT_EQ(setting_enforced("plugins.syscon.admin_password"), c.enforced) << c.value;
    EXPECT_EQ(Enabled(MENU_ADMIN_PASSWORD), c.enforced ? 0 : 1) << c.value;
  }
  // Unknown paths are skipped, not added to the table.
  apply_enforced_flags(answer(flags("{\"set_by_zal_flag\":1}", {"not.in.the.table"})).c_str());
  EXPECT_FALSE(setting_enforced("not.in.the.table"));
  // Neither call has an expectation; they only have to return normally without a usable answer.
  apply_enforced_flags("not json");
  apply_enforced_flags(nullptr);
}

TEST_F(Enforced, CacheRowLocksOnlyWhenAllThreeAreEnforced) {
  apply_enforced_flags(answer(flags("{\"set_by_zal_flag\":1}",
                                    {"plugins.scache.cache_entries", "plugins.scache.port"}))
                           .c_str());
  // Two of the three settings are enforced: their group flags are set, but the row stays open
  // because the key can still be changed.
  EXPECT_EQ(Enabled(MENU_CONFIGURE_CACHE), 1);
  EXPECT_EQ(cache_enforce.port.load(), 1);
  EXPECT_EQ(cache_enforce.hmac_key.load(), 0);
  // Reset so that the 1 expected below can come only from the next answer.
  menu_->redraw_request = 0;
  // Names only the key; the other two flags carry over from the first answer and complete the set.
  apply_enforced_flags(answer(flags("{\"set_by_zal_flag\":1}", {"plugins.scache.hmac_key"})).c_str());
  EXPECT_EQ(Enabled(MENU_CONFIGURE_CACHE), 0);
  EXPECT_EQ(menu_->redraw_request.load(), 1);
}

TEST_F(Enforced, UpdatesRowFollowsWhatTheInstallTypeOffers) {
  // The row should lock only when nothing on offer is left to change: a system flag is enough
  // where only system updates exist, but not where product updates exist too.
  const struct {
    bool product, system;
    std::initializer_list<const char *> enforced;
    bool locked;
  } cases[] = {
      {false, true, {"plugins.syscon.system_upd_enabled"}, true},
      {false, true, {"plugins.syscon.updates_enabled"}, false},
      {true, true, {"plugins.syscon.updates_enabled"}, false},
      {true, true, {"plugins.syscon.system_upd_enabled"}, false},
      {true, true, {"plugins.syscon.updates_enabled", "plugins.syscon.system_upd_enabled"}, true},
      {true, false, {"plugins.syscon.updates_enabled"}, true},
      {true, true, {"daemon.settings.proxy.server.address"}, false},
  };
  for (const auto &c : cases) {
    // zorvs_itype points to record_, so these changes take effect at the next apply, which is why
    // they come first.
    record_.appliance_upg_enabled = c.product;
    record_.appliance_sys_upg_enabled = c.system;
    // Flags persist between cases, so the previous case's flags are cleared before this one's are
    // set.
    apply_enforced_flags(answer(flags("{\"set_by_zal_flag\":0}",
                                      {"plugins.syscon.updates_enabled",
                                       "plugins.syscon.system_upd_enabled",
                                       "daemon.settings.proxy.server.address"}))
                             .c_str());
    apply_enforced_flags(answer(flags("{\"set_by_zal_flag\":1}", c.enforced)).c_str());
    EXPECT_EQ(Enabled(MENU_CONFIGURE_UPDATES), c.locked ? 0 : 1)
        << c.product << c.system << *c.enforced.begin();
  }
  // Left by the last case: a proxy setting reaches its group flag even though it has no part in
  // locking the row.
  EXPECT_EQ(updates_enforce.server_address.load(), 1);
}

TEST_F(Enforced, SystemLogsRowLocksWithBothApplianceSettings) {
  apply_enforced_flags(
      answer(flags("{\"set_by_zal_flag\":1}", {"daemon.settings.appliance.ssh_enabled"})).c_str());
  EXPECT_EQ(Enabled(MENU_SYSTEM_LOGS), 1);
  // Sent as a second answer; the first setting stays enforced, so the pair is now complete.
  apply_enforced_flags(
      answer(flags("{\"set_by_zal_flag\":1}", {"daemon.settings.appliance.ssh_password"})).c_str());
  EXPECT_EQ(Enabled(MENU_SYSTEM_LOGS), 0);
}

TEST_F(Enforced, UpdatesAvailableAndTheApplianceUpdateRow) {
  {
    // The scope ends before updates_available runs, since that takes cfg_lock itself and would
    // otherwise deadlock.
    std::unique_lock<std::shared_mutex> lock(cfg_lock);
    cfg.updates_enabled = 1;
    cfg.system_upd_enabled = 1;
  }
  record_.appliance_upg_enabled = false;
  record_.appliance_sys_upg_enabled = true;
  EXPECT_TRUE(updates_available(STATUS_SYSTEM_UPDATES));
  // The setting is on and the bit is set, so only the missing offer can make this false.
  EXPECT_FALSE(updates_available(STATUS_PRODUCT_UPDATE)) << "no product updates offered";
  {
    std::unique_lock<std::shared_mutex> lock(cfg_lock);
    cfg.system_upd_enabled = 0;
  }
  EXPECT_FALSE(updates_available(STATUS_SYSTEM_UPDATES)) << "switched off in plugins.syscon";

  {
    // Switched on again, or the row below would stay locked whatever the status word said.
    std::unique_lock<std::shared_mutex> lock(cfg_lock);
    cfg.system_upd_enabled = 1;
  }
  {
    // refresh_status takes the same mutex, so it has to be released first.
    std::lock_guard<std::mutex> lock(sec_status_lock);
    security_status = STATUS_SYSTEM_UPDATES;
  }
  refresh_status();
  EXPECT_EQ(Enabled(MENU_APPLIANCE_UPDATE), 1);
  // Status and settings stay the same, so the running update alone locks the row.
  sys_upg_in_progress = 1;
  refresh_status();
  EXPECT_EQ(Enabled(MENU_APPLIANCE_UPDATE), 0) << "while an update runs";
  sys_upg_in_progress = 0;
  {
    std::lock_guard<std::mutex> lock(sec_status_lock);
    // With no update bit set the row locks again, although nothing is running now.
    security_status = 0;
  }
  refresh_status();
  EXPECT_EQ(Enabled(MENU_APPLIANCE_UPDATE), 0);
}

}  // namespace

namespace {

TEST_F(Enforced, FormReactionsFollowTheEnforcedProxySettings) {
  apply_enforced_flags(answer(flags("{\"set_by_zal_flag\":1}",
                                    {"daemon.settings.proxy.server.address"}))
                           .c_str());
  // Takes the short name of a proxy setting, unlike setting_enforced, which takes the full path;
  // unknown names count as not enforced.
  EXPECT_TRUE(console_setting_enforced("server_address"));
  EXPECT_FALSE(console_setting_enforced("use"));
  EXPECT_FALSE(console_setting_enforced("no such setting"));
  Label fields("fields", {0, 0});
  // Created checked, so the fields can end up disabled only because of the enforced address.
  CheckBox use("Use proxy server for updates", true, {0, 0});
  react_proxy_use(&use, &fields);
  EXPECT_FALSE(fields.enabled()) << "an enforced address keeps the proxy fields disabled";

  apply_enforced_flags(answer(flags("{\"set_by_zal_flag\":0}",
                                    {"daemon.settings.proxy.server.address"}))
                           .c_str());
  EXPECT_FALSE(console_setting_enforced("server_address"));
  // Called again because clearing the flag does not itself touch the fields; the reaction sets
  // their state.
  react_proxy_use(&use, &fields);
  EXPECT_TRUE(fields.enabled());
}

}  // namespace
