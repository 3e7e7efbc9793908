// The observer registry over the in-memory engine holding an installation's
// settings: both waves, teardown after either, reload, and the reactions to
// writes, imports and console switches.
#include "daemon/observers/ce_registry.h"

#include <gtest/gtest.h>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/event_records.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/auth/config_observers.h"
#include "daemon/stats/security_status.h"
#include "daemon/observers/ce_general.h"
#include "daemon/observers/daemon_self.h"
#include "daemon/services/config_observers.h"
#include "daemon/services/scache_client.h"
#include "ipc/config_rpc.h"

namespace {

// The paths an installation's daemon reads at start-up.
const char *kSettings = R"({
  "daemon": {"settings": {
    "general": {"sock_path": "/run/trov.sock", "num_thrd_fast": 1, "num_thrd_shared": 1,
                "num_thrd_normal": 1, "restricted_user": "nobody",
                "restart_ex_unavailable_time_delay": 10, "restart_sigerr_time_min_delta": 60,
                "restart_sigerr_max_count": 5, "lang": "", "language": "en"},
    "scom": {"enabled": false, "path": ""}, "syslog": {"facility": 5, "cls": 3},
    "report": {"enabled": false},
    "security": {"pam": {"module": "login", "generate_module": false}, "privileges": {}},
    "rollback": {}, "proxy": {}, "mirror": {}, "update": {}, "disklogs": {},
    "plainlogs": {"enabled": false, "format": 1, "path": "", "cls": 0},
    "global_scanner": {"antispam": ""}, "dbg": false, "appliance": {}}},
  "plugins": {"scache": {"enabled": 1}, "syscon": {"updates_enabled": false,
                                                   "system_upd_enabled": false}}})";

// Gives each test a fresh in-memory engine and a fixed install type, which decides the product
// name and which observers get created.
class Registry : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = zorvs_itype;
    zorvs_itype = itype_record_by_type(ITYPE_TROV);
    fake_engine::Reset(json_loads(kSettings, 0, nullptr));
  }
  // The install type is a process-wide global, so it is put back for whatever test runs next.
  void TearDown() override { zorvs_itype = saved_; }

  install_type *saved_ = nullptr;
};

// Runs both waves and one teardown, checking the watch count at each stage: 12 after the first
// wave, more after the second, 0 at the end.
TEST_F(Registry, WavesRunThroughAndTeardownEndsEverything) {
  ce_config_attach(1, 1);
  EXPECT_EQ(fake_engine::OpenCount(), 1);
  ASSERT_NE(ce_general, nullptr);
  ASSERT_NE(ce_runtime, nullptr);
  // The installation's feature table is in the engine.
  json_t *flags = rpc_api_screen_values_get(json_pack("[s]", "runtime.settings.features"), 0);
  // json_object_get returns a borrowed reference, so only the outer object is released below.
  json_t *features = json_object_get(flags, "runtime.settings.features");
  EXPECT_EQ(json_object_size(features), 19u);
  // With on-access off, fac_observer_create returns early, which is why "plugins.fac" is missing
  // from the settings above and from the watch count below.
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(features, "onaccess"), "enabled")),
            0);
  json_decref(flags);
  // The whole-tree snapshot, runtime, general, scom, syslog, report, pam,
  // rollback, proxy, mirror, update and, on this install type, the
  // scan-cache server.
  const int wave1 = fake_engine::WatchCount();
  EXPECT_EQ(wave1, 12);

  ce_config_init();
  EXPECT_GT(fake_engine::WatchCount(), wave1);
  EXPECT_NE(ce_privileges_observer(), nullptr);
  EXPECT_EQ(ce_privileges_reload(), 0);
  // Without the scanner component there is no scan-cache client observer.
  u16 *servers = nullptr;
  void *key = nullptr;
  u32 key_len = 0;
  EXPECT_EQ(zorvs_daemon_get_vmcache_settings(&servers, &key, &key_len), 5000);

  // A single teardown covers both waves, hence one close for the one open.
  ce_config_deinit();
  EXPECT_EQ(fake_engine::WatchCount(), 0);
  EXPECT_EQ(fake_engine::CloseCount(), 1);
  EXPECT_EQ(ce_general, nullptr);
  EXPECT_EQ(ce_runtime, nullptr);
  EXPECT_EQ(rpc_api_instance, nullptr);
  EXPECT_EQ(ce_privileges_reload(), 5000);
}

// Checks that teardown copes with a second wave that never ran, and that a reload restores exactly
// the first wave's watches.
TEST_F(Registry, TeardownAfterTheFirstWaveOnlyAndReload) {
  ce_config_attach(1, 1);
  const int wave1 = fake_engine::WatchCount();
  ce_config_deinit();
  EXPECT_EQ(fake_engine::WatchCount(), 0);

  ce_config_attach(1, 1);
  ce_config_reload(nullptr, 0);
  // Three opens: two direct attaches and the one inside the reload. Two closes: the direct
  // teardown and the reload's; the last teardown comes after these checks.
  EXPECT_EQ(fake_engine::OpenCount(), 3);
  EXPECT_EQ(fake_engine::CloseCount(), 2);
  EXPECT_EQ(fake_engine::WatchCount(), wave1);
  ASSERT_NE(ce_general, nullptr);
  CEGeneral *g = ce_general->Get();
  EXPECT_EQ(g->num_thrd_fast, 1u);
  // Get hands out a counted reference, which the caller has to give back.
  g->Unref();
  ce_config_deinit();
}

// Reads must leave the status alone, while a write, a reset to default and a successful import
// each add exactly one refresh.
TEST_F(Registry, WritesAndImportsRefreshTheStatus) {
  ce_config_attach(1, 1);
  // Taken after the attach and used as a baseline, because the counter runs for the whole process.
  u32 before = security_status_update_count();
  json_decref(rpc_api_screen_values_get(json_pack("[s]", "daemon.settings.scom"), 0));
  json_decref(rpc_api_value_flags_get(json_pack("{s:[s]}", "daemon.settings.scom", "x"), 0));
  json_decref(rpc_api_screen_default_get(json_pack("[s]", "daemon.settings.scom")));
  EXPECT_EQ(security_status_update_count(), before);
  json_decref(rpc_api_screen_values_set(json_pack("{s:i}", "daemon.settings.scom.x", 1), 0));
  EXPECT_EQ(security_status_update_count(), before + 1);
  json_decref(rpc_api_screen_values_set_todefault(json_pack("[s]", "daemon.settings.scom.x"), 0));
  EXPECT_EQ(security_status_update_count(), before + 2);

  const char good[] = R"({"daemon.settings.general.num_thrd_fast": 4})";
  // The length leaves out the string's terminating zero. The import raises num_thrd_fast from 1 to
  // 4, which the general observer's new snapshot must show.
  EXPECT_EQ(confeng_import_and_notify(good, sizeof good - 1, 4), 0);
  EXPECT_EQ(security_status_update_count(), before + 3);
  // The import reached the observers through their watches.
  CEGeneral *g = ce_general->Get();
  EXPECT_EQ(g->num_thrd_fast, 4u);
  g->Unref();
  const char bad[] = "{not json";
  // A failed import passes the engine's 5000 through and leaves the count at before + 3.
  EXPECT_EQ(confeng_import_and_notify(bad, sizeof bad - 1, 4), 5000);
  EXPECT_EQ(security_status_update_count(), before + 3);
  ce_config_deinit();
}

// A snapshot of "plugins.syscon" with the two switches.
CESyscon *syscon(bool updates, bool system) {
  // Both values are set before the snapshot is built. Each snapshot keeps what it read at
  // construction, so the caller can make several in a row and compare them afterwards.
  fake_engine::Set("plugins.syscon.updates_enabled", updates ? "true" : "false");
  fake_engine::Set("plugins.syscon.system_upd_enabled", system ? "true" : "false");
  return new CESyscon("plugins.syscon");
}

// Calls the callback by hand with prepared snapshots: no predecessor, an equal one, then one
// differing only in system_upd_enabled. Only the last may send.
TEST_F(Registry, ConsoleSwitchesAskForAnUpdateCheckOnlyWhenChanged) {
  fake_engine::Reset(json_loads(kSettings, 0, nullptr));
  rpc_daemon_create("TROV", nullptr, nullptr);
  CESyscon *off = syscon(false, false);
  CESyscon *off_again = syscon(false, false);
  CESyscon *system = syscon(false, true);
  // The send counter is a process-wide static, so the checks are relative to its value here.
  const u32 sent = daemon_self_sent_count();
  EXPECT_EQ(ce_syscon_changed(nullptr, off, nullptr), 0);
  EXPECT_EQ(ce_syscon_changed(nullptr, off_again, off), 0);
  EXPECT_EQ(daemon_self_sent_count(), sent);
  EXPECT_EQ(ce_syscon_changed(nullptr, system, off_again), 0);
  EXPECT_EQ(daemon_self_sent_count(), sent + 1);
  EXPECT_EQ(daemon_self_last_type(), 118u);
  // Each snapshot was made with new and passed to no observer, so the test drops the reference
  // itself.
  for (CESyscon *s : {off, off_again, system}) s->Unref();
  rpc_api_destroy();
}

using RegistryDeathTest = Registry;

// EXPECT_EXIT runs the attach in a child process and matches its stderr, so events must be printed
// there for the pattern to find them.
TEST_F(RegistryDeathTest, AnEngineThatCannotOpenEndsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake_engine::Fail("open");
  event_records::print_on_stderr();
  EXPECT_EXIT(ce_config_attach(1, 1), testing::ExitedWithCode(69), "event 0x1510000C");
}

// Here the engine opens but the report observer's path is gone, so the exit status is 70 instead
// of 69. The pattern requires the event and the path on the same line.
TEST_F(RegistryDeathTest, AMissingPathEndsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake_engine::Remove("daemon.settings.report");
  event_records::print_on_stderr();
  EXPECT_EXIT(ce_config_attach(1, 1), testing::ExitedWithCode(70),
              "event 0x1510017C [^\n]*daemon\\.settings\\.report");
}

}  // namespace
