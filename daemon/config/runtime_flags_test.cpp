// The feature table of install types and the boolean lookup over the
// published flags.
#include "daemon/config/runtime_flags.h"

#include <gtest/gtest.h>

#include "daemon/config/testing/fake_engine.h"
#include "ipc/config_rpc.h"

namespace {

// Checks the feature table built from install-type records, then the round trip of flags through
// the in-memory engine. The helper digs one integer out of a table, and the second test publishes,
// attaches and looks flags up as a daemon would. That test swaps the process-wide install type, so
// it has to put the old one back at its end.
json_int_t flag(json_t *table, const char *feature, const char *member) {
  return json_integer_value(
      json_object_get(json_object_get(json_object_get(table, "features"), feature), member));
}

TEST(RuntimeFlags, TableFollowsTheInstallType) {
  // A copy, so that the fields switched on below do not change the built-in record other tests
  // read.
  install_type record = *itype_record_by_type(ITYPE_TROV);
  json_t *table = runtime_feature_table(&record);
  EXPECT_EQ(json_object_size(json_object_get(table, "features")), 19u);
  EXPECT_EQ(flag(table, "ondemand", "enabled"), 0);
  EXPECT_EQ(flag(table, "onaccess", "display"), 0);
  EXPECT_EQ(flag(table, "appliance_updates", "enabled"), 0);
  json_decref(table);

  // The fields behind three features are switched together; pfw, checked afterwards, must stay 0.
  record.scanner_enabled = true;
  record.onaccess_enabled = true;
  record.program_components_disabled_fac = false;
  record.program_components_disabled_scan = false;
  record.sva_enabled = true;
  table = runtime_feature_table(&record);
  for (const char *feature : {"ondemand", "onaccess", "scan_virtual_machines"}) {
    EXPECT_EQ(flag(table, feature, "enabled"), 1) << feature;
    EXPECT_EQ(flag(table, feature, "display"), 1) << feature;
  }
  EXPECT_EQ(flag(table, "pfw", "enabled"), 0);
  json_decref(table);

  table = runtime_feature_table(itype_record_by_type(ITYPE_TROVA));
  EXPECT_EQ(flag(table, "appliance_updates", "enabled"), 1);
  json_decref(table);
}

TEST(RuntimeFlags, LookupReadsWhatWasPublished) {
  fake_engine::Reset(json_object());
  // Publishing writes through this RPC object, so it has to exist before ce_runtime_publish.
  rpc_daemon_create("TROV", nullptr, nullptr);
  install_type *saved = zorvs_itype;
  zorvs_itype = itype_record_by_type(ITYPE_TROVA);
  ce_runtime_publish();
  ce_runtime_attach_nowatch();
  // Here and on the next line the default is the opposite of the published flag, so a lookup that
  // fell back to it would fail the test.
  EXPECT_TRUE(runtime_settings_get_bool("features.appliance_updates.enabled", false));
  EXPECT_FALSE(runtime_settings_get_bool("features.onaccess.enabled", true));
  // An object or a missing value gives the default.
  EXPECT_TRUE(runtime_settings_get_bool("features.onaccess", true));
  EXPECT_FALSE(runtime_settings_get_bool("features.nothing.enabled", false));
  ce_runtime_release();
  EXPECT_EQ(ce_runtime, nullptr);

  // An integer other than 0 and 1 counts as true.
  fake_engine::Set("runtime.settings.features.onaccess.enabled", "2");
  // The first observer was released above; a new one is needed to take a snapshot that holds the
  // 2.
  ce_runtime_attach_nowatch();
  EXPECT_TRUE(runtime_settings_get_bool("features.onaccess.enabled", false));
  // The plain observer never follows changes: it is a one-off read.
  fake_engine::Set("runtime.settings.features.onaccess.enabled", "0");
  // The engine now holds 0, yet the snapshot still carries the 2 it was built with.
  EXPECT_TRUE(runtime_settings_get_bool("features.onaccess.enabled", false));
  EXPECT_EQ(fake_engine::WatchCount(), 0);
  ce_runtime_release();
  zorvs_itype = saved;
  rpc_api_destroy();
}

}  // namespace
