// Settings views over the scanner's settings snapshot, fed by our
// configuration-engine module and written through the daemon's RPC object: a view
// keeps its root across a change until it is refreshed, clearing lets go of
// stale roots only, releasing lets go of everything, and the configuration
// a machine gets depends on whether the install protects guests.
#include "daemon/scan/config_snapshot.h"

#include <gtest/gtest.h>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/guests/policy_catalog.h"
#include "daemon/scan/settings_snapshot.h"
#include "ipc/config_rpc.h"
#include "platform/components.h"

namespace {

constexpr const char *kGuest = "564d1234-5678-9abc-def0-123456789abc";
constexpr const char *kAppliance = "00000000-0000-0000-0000-000000000000";

// The scanner's enabled flag of a configuration; -1 when it has none.
i64 enabled(const CeConfiguration *cfg) {
  if (!cfg || !cfg->daemon() || !cfg->daemon()->settings()) return -1;
  const DaemonSettingsGlobalScanner *scanner = cfg->daemon()->settings()->global_scanner();
  return scanner && scanner->enabled() ? scanner->enabled()->Get() : -1;
}

class Views : public testing::Test {
 protected:
  void SetUp() override {
    record_ = *itype_record_by_type(ITYPE_TROV);
    record_.sva_enabled = false;
    if (!settings_.Open(&record_)) GTEST_SKIP() << "product modules not signed";
    Write("daemon.settings.global_scanner.enabled", json_integer(1));
    Write("plugins.sva.vm_defaults.daemon.settings.global_scanner.enabled", json_integer(7));
    cecfg_snapshot_build();
  }
  void TearDown() override {
    if (settings_.IsOpen()) cecfg_snapshot_teardown();
  }
  void Write(const char *path, json_t *value) {
    json_decref(rpc_api_screen_values_set(json_pack("{s:o}", path, value), 0));
  }
  void ProtectGuests() {
    record_.sva_enabled = true;
    record_.scanner_enabled = true;
    ASSERT_TRUE(itype_has_sva(1));
  }

  install_type record_{};
  confeng_test::ModuleSettings settings_;
};

TEST_F(Views, HeldAcrossAChangeUntilRefreshed) {
  ConfigSnapshot view;
  EXPECT_EQ(view.GetMachineConfig(kGuest), nullptr);
  view.Refresh();
  CeConfiguration *first = view.GetMachineConfig(nullptr);
  ASSERT_EQ(enabled(first), 1);
  const i32 held = first->RefCount();

  // Refreshing and clearing a current view change nothing.
  view.Clear();
  view.Refresh();
  EXPECT_EQ(view.GetMachineConfig(nullptr), first);
  EXPECT_EQ(first->RefCount(), held);

  Write("daemon.settings.global_scanner.enabled", json_integer(0));
  // The view still serves the old settings, and keeps them alive.
  EXPECT_EQ(view.GetMachineConfig(nullptr), first);
  EXPECT_EQ(enabled(first), 1);

  // A second thread's view taken now sees the new settings.
  ConfigSnapshot other;
  other.Refresh();
  EXPECT_EQ(enabled(other.GetMachineConfig(nullptr)), 0);

  // The refresh moves to the new root and lets the old one go.
  first->Ref();
  view.Refresh();
  EXPECT_EQ(view.GetMachineConfig(nullptr), other.GetMachineConfig(nullptr));
  EXPECT_EQ(first->RefCount(), 1);
  cecfg_release(first);

  other.Release();
  view.Release();
}

TEST_F(Views, ClearLetsGoOfAStaleRootOnly) {
  ConfigSnapshot view;
  view.Refresh();
  CeConfiguration *old = view.GetMachineConfig(nullptr);
  old->Ref();
  Write("daemon.settings.global_scanner.enabled", json_integer(3));
  view.Clear();
  EXPECT_EQ(view.GetMachineConfig(nullptr), nullptr);
  EXPECT_EQ(old->RefCount(), 1);
  cecfg_release(old);

  view.Refresh();
  EXPECT_EQ(enabled(view.GetMachineConfig(nullptr)), 3);
  view.Release();
}

TEST_F(Views, ReleaseDropsEverything) {
  ConfigSnapshot view;
  view.Release();
  view.Refresh();
  CeConfiguration *current = view.GetMachineConfig(nullptr);
  current->Ref();
  const i32 held = current->RefCount();
  // Released although it is still current.
  view.Release();
  EXPECT_EQ(view.GetMachineConfig(nullptr), nullptr);
  EXPECT_EQ(current->RefCount(), held - 1);
  view.Release();
  EXPECT_EQ(current->RefCount(), held - 1);
  cecfg_release(current);
  // A released view can be taken up again.
  view.Refresh();
  EXPECT_EQ(enabled(view.GetMachineConfig(nullptr)), 1);
  view.Release();
}

TEST_F(Views, MachineConfigurationByInstall) {
  ConfigSnapshot view;
  view.Refresh();
  ConfigSnapshot global;
  global.Refresh();
  CeConfiguration *root = global.GetMachineConfig(nullptr);

  // Without guest protection every machine gets the global settings.
  for (const char *machine : {kGuest, kAppliance, "", static_cast<const char *>(nullptr)})
    EXPECT_EQ(view.GetMachineConfig(machine), root) << (machine ? machine : "none");

  // With it, a guest gets the guests' defaults and no machine gets none.
  ProtectGuests();
  EXPECT_EQ(view.GetMachineConfig(nullptr), nullptr);
  CeConfiguration *guest = view.GetMachineConfig(kGuest);
  EXPECT_EQ(guest, root->plugins()->sva()->vm_defaults());
  EXPECT_EQ(enabled(guest), 7);

  global.Release();
  view.Release();
}

TEST_F(Views, AGuestsOwnPolicyOnceInstalledAndRefreshed) {
  ProtectGuests();
  ConfigSnapshot view;
  view.Refresh();
  CeConfiguration *defaults = view.GetMachineConfig(kGuest);
  ASSERT_EQ(enabled(defaults), 7);

  const mdm_command_t cmd{kAppliance, "cmd-1", 0};
  policy_catalog_set_policies(&ug_policy_catalog, nullptr, &cmd, "c1", {{kGuest, "h1"}});
  view.Refresh();
  EXPECT_EQ(view.GetMachineConfig(kGuest), defaults) << "pending: nothing changes";

  const std::string data =
      R"({"jsonrpc": "2.0", "id": 1, "result": {"": {"daemon": {"settings": )"
      R"({"global_scanner": {"enabled": 9}}}}}})";
  PListNode *holder = nullptr;
  ASSERT_EQ(policy_catalog_set_policy_data(&ug_policy_catalog, &holder, &cmd, "h1", data.c_str(),
                                           data.size() + 1),
            0);
  plist_ptr_free(&holder);
  EXPECT_EQ(view.GetMachineConfig(kGuest), defaults) << "installed, not yet refreshed";
  view.Refresh();
  VmPolicySnapshot *held = view.Policies();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(enabled(view.GetMachineConfig(kGuest)), 9);
  EXPECT_EQ(view.GetMachineConfig("564d0000-0000-0000-0000-000000000000"), defaults);

  // Clearing keeps the current objects; a newer version is taken at the
  // next refresh and the old one let go.
  view.Clear();
  EXPECT_EQ(view.Policies(), held);
  EXPECT_NE(view.Global(), nullptr);
  policy_catalog_set_policies(&ug_policy_catalog, nullptr, &cmd, "c2", {});
  view.Clear();
  EXPECT_EQ(view.Policies(), nullptr);
  view.Refresh();
  EXPECT_EQ(view.GetMachineConfig(kGuest), defaults) << "the guest has no policy any more";
  view.Release();
}

}  // namespace
