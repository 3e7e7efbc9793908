// The settings snapshot over our configuration-engine module, with engine
// scanners made through the recording wrapper of the scanning module:
// changes written through the configuration RPC renew exactly the profiles
// they concern, readers keep what they hold until they renew, and readers
// racing a writer see whole snapshots and leak nothing.
#include "daemon/scan/settings_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/scan/profile_testutil.h"
#include "daemon/scan/scanner_profiles.h"
#include "engine/modules/confeng_wrapper.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"

namespace {

void set_value(const char *path, json_t *value) {
  json_t *error = rpc_api_screen_values_set(json_pack("{s:o}", path, value), 0);
  EXPECT_EQ(error, nullptr) << path;
  json_decref(error);
}

json_t *get_value(const char *path) {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", path), 0);
  json_t *value = json_incref(json_object_get(values, path));
  json_decref(values);
  return value;
}

// Generation of every profile of a snapshot, keyed by its place.
std::map<std::string, i32> generations(const CeConfiguration *cfg) {
  std::map<std::string, i32> out;
  const ScanOndemandTreeScannerProfile *list = cfg->scan()->ondemand()->profile();
  for (i32 i = 0; i < list->Count(); ++i) {
    EXPECT_NE(scanner_profile_scanner(list->At(i)), nullptr);
    out[list->At(i)->NameText()] = scanner_profile_generation(list->At(i));
  }
  out["startup"] = scanner_profile_generation(cfg->scan()->startup()->profile());
  return out;
}

class Snapshot : public scan_test::ShimEngine {
 protected:
  void SetUp() override {
    scan_test::ShimEngine::SetUp();
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    set_value("daemon.settings.general.restricted_user", json_string("nobody"));
    ug_zorvs_scanner = instance_;
    cecfg_snapshot_build();
    built_ = true;
  }
  void TearDown() override {
    if (built_) {
      cecfg_snapshot_teardown();
      settings_.Close();
      ug_zorvs_scanner = nullptr;
      // Every engine scanner that was finished has gone again.
      EXPECT_EQ(profile_test::recorded(4029), profile_test::recorded(4030));
    }
    scan_test::ShimEngine::TearDown();
  }

  confeng_test::ModuleSettings settings_;
  bool built_ = false;
};

TEST_F(Snapshot, ChangesRenewTheProfilesTheyConcern) {
  CeConfiguration *held = cecfg_snapshot_renew(nullptr);
  const std::map<std::string, i32> first = generations(held);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.count("@Smart scan"), 1u);

  // Written, but not into the typed tree or not followed: same snapshot.
  const char *unapplied[] = {"runtime.settings.features.onaccess.enabled",
                             "daemon.settings.scheduler.data.last_run",
                             "daemon.settings.excludes.enabled",
                             "daemon.settings.general.num_thrd_fast",
                             "plugins.unused.enabled"};
  for (const char *path : unapplied) {
    set_value(path, json_integer(3));
    EXPECT_EQ(cecfg_snapshot_renew(held), held) << path;
  }
  set_value(("daemon.settings.excludes." + std::string(5000, 'k')).c_str(), json_integer(1));
  EXPECT_EQ(cecfg_snapshot_renew(held), held);

  // One present leaf of the start-up profile: that profile alone.
  set_value("scan.startup.profile.settings.av_clean_mode", json_integer(5));
  CeConfiguration *reader = cecfg_snapshot_renew(nullptr);
  ASSERT_NE(reader, held);
  std::map<std::string, i32> now = generations(reader);
  EXPECT_GT(now["startup"], first.at("startup"));
  EXPECT_EQ(now["@Smart scan"], first.at("@Smart scan"));
  EXPECT_EQ(now["@In-depth scan"], first.at("@In-depth scan"));
  EXPECT_EQ(reader->scan()->startup()->profile()->settings()->av_clean_mode()->Get(), 5);
  // The old reader's snapshot is untouched until it renews.
  EXPECT_EQ(held->scan()->startup()->profile()->settings()->av_clean_mode()->Get(), 2);
  EXPECT_EQ(generations(held), first);
  // The current one stays with its reader.
  EXPECT_EQ(cecfg_snapshot_release(reader), 0);
  EXPECT_EQ(cecfg_snapshot_renew(reader), reader);
  EXPECT_EQ(cecfg_snapshot_release(nullptr), 0);

  // The on-demand list written back with one profile changed.
  json_t *list = get_value("scan.ondemand.profile");
  json_object_set_new(json_object_get(json_array_get(list, 1), "settings"), "av_clean_mode",
                      json_integer(4));
  set_value("scan.ondemand.profile", list);
  reader = cecfg_snapshot_renew(reader);
  const std::map<std::string, i32> before = now;
  now = generations(reader);
  EXPECT_EQ(now["startup"], before.at("startup"));
  EXPECT_EQ(now["@Smart scan"], before.at("@Smart scan"));
  EXPECT_GT(now["@In-depth scan"], before.at("@In-depth scan"));

  // The per-application settings: every profile, with the new value.
  const size_t mark = profile_test::recorded_lines().size();
  set_value("daemon.settings.global_scanner.application.unsafe", json_integer(1));
  reader = cecfg_snapshot_renew(reader);
  const std::map<std::string, i32> after = generations(reader);
  for (const auto &[name, generation] : now) EXPECT_GT(after.at(name), generation) << name;
  const std::vector<std::string> lines = profile_test::recorded_lines();
  // The two on-demand profiles, the start-up one and the on-access one.
  EXPECT_EQ(std::count(lines.begin() + mark, lines.end(), "0x3177A=1"), 4);

  // So does a write of an object that holds them.
  json_t *global = get_value("daemon.settings.global_scanner");
  json_object_set_new(global, "application",
                      json_pack("{s:i, s:i, s:i}", "unwanted", 0, "unsafe", 1, "suspicious", 0));
  set_value("daemon.settings.global_scanner", global);
  reader = cecfg_snapshot_renew(reader);
  for (const auto &[name, generation] : generations(reader))
    EXPECT_GT(generation, after.at(name)) << name;

  // The old reader renews: its snapshot goes, it gets the current one.
  held = cecfg_snapshot_renew(held);
  EXPECT_EQ(held, reader);
  // Both references go once they are no longer current.
  set_value("scan.startup.profile.settings.av_clean_mode", json_integer(1));
  EXPECT_EQ(cecfg_snapshot_release(held), 1);
  EXPECT_EQ(cecfg_snapshot_release(reader), 1);
}

TEST_F(Snapshot, ReadersRenewWhileChangesApply) {
  constexpr int kReaders = 6;
  std::atomic<bool> done{false};
  std::atomic<long> renewals{0};
  std::atomic<int> stopped{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      CeConfiguration *held = nullptr;
      while (!done.load()) {
        held = cecfg_snapshot_renew(held);
        const ScanOndemandTreeScannerProfile *list = held->scan()->ondemand()->profile();
        for (i32 i = 0; i < list->Count(); ++i) {
          EXPECT_NE(scanner_profile_scanner(list->At(i)), nullptr);
          EXPECT_GT(scanner_profile_generation(list->At(i)), 0);
        }
        EXPECT_NE(scanner_profile_ctx(held->scan()->startup()->profile()), nullptr);
        if (renewals.fetch_add(1) % 3 == 0 && cecfg_snapshot_release(held)) held = nullptr;
      }
      ++stopped;
      // After the teardown nothing is current: the reader lets its copy go.
      while (held && !cecfg_snapshot_release(held)) std::this_thread::yield();
    });
  }
  while (renewals.load() < kReaders) std::this_thread::yield();
  for (int i = 0; i < 40; ++i) {
    if (i % 2)
      set_value("daemon.settings.global_scanner.application.unwanted", json_integer(i % 4));
    else
      set_value("scan.startup.profile.settings.av_scan_heur", json_integer(i));
  }
  done = true;
  while (stopped.load() < kReaders) std::this_thread::yield();
  cecfg_snapshot_teardown();
  for (std::thread &t : readers) t.join();
  built_ = false;
  settings_.Close();
  ug_zorvs_scanner = nullptr;
  EXPECT_GT(profile_test::recorded(4029), 40);
  EXPECT_EQ(profile_test::recorded(4029), profile_test::recorded(4030));
}

}  // namespace
