// The uses of a session's slot: scans take and give back uses, the end of
// all sessions frees every slot no scan holds, a slot is zeroed (its index
// kept) when its last use goes, and the last use of a finished session with
// a scan log asks our scanner module to deliver its pending samples.
#include "daemon/scan/scan_session.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/logs/disklog_table.h"
#include "engine/scan/scan_testutil.h"
#include "ipc/config_rpc.h"
#include "modules/scanner/delivery.h"
#include "platform/install_testutil.h"
#include "platform/qor_sync.h"

namespace {

ScannerProfile *some_profile() {
  static char profile;
  return reinterpret_cast<ScannerProfile *>(&profile);
}

ScanSessionSlot &open(int index, u32 session_id, i32 uses, u32 kind = 1) {
  ScanSessionSlot &slot = scan_sessions[index];
  slot.session_id = session_id;
  slot.use_count = uses;
  slot.kind = kind;
  slot.profile = some_profile();
  return slot;
}

bool is_free(int index) {
  const ScanSessionSlot &slot = scan_sessions[index];
  return slot.index == index && slot.use_count == 0 && slot.session_id == 0 && !slot.profile;
}

TEST(ScanSessionUse, ScansTakeAndGiveBackUsesOfTheSessionTheyName) {
  session_table_init();
  open(5, 0x1235, 1, 7);
  u32 kind = 9, id = 9;
  CeConfiguration *config = nullptr;
  ScannerProfile *profile = nullptr;
  // Another id, a free slot, a slot out of range: nothing is taken.
  const struct {
    u32 slot, id;
  } misses[] = {{5, 0x1237}, {6, 0x1235}, {kScanSessionSlots, 0x1235}, {5, 0}};
  for (const auto &miss : misses) {
    EXPECT_EQ(session_acquire(miss.slot, miss.id, &kind, &id, &config, &profile), nullptr);
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(id, 0u);
  }
  EXPECT_EQ(scan_sessions[5].use_count, 1);

  session_acquire(5, 0x1235, &kind, &id, &config, &profile);
  EXPECT_EQ(kind, 7u);
  EXPECT_EQ(id, 0x1235u);
  EXPECT_EQ(profile, some_profile());
  EXPECT_EQ(scan_sessions[5].use_count, 2);
  EXPECT_EQ(scan_sessions[5].state, static_cast<u32>(SESSION_SCANNING));

  // A pause asked while the scan ran leaves the session paused after it.
  scan_sessions[5].state |= SESSION_PAUSE_ASKED;
  session_scan_finished(5, 0x1235);
  EXPECT_EQ(scan_sessions[5].use_count, 1);
  EXPECT_EQ(scan_sessions[5].state, static_cast<u32>(SESSION_PAUSE_ASKED | SESSION_PAUSED));
  // A finished scan of a session that is gone changes nothing.
  session_scan_finished(5, 0x1237);
  EXPECT_EQ(scan_sessions[5].use_count, 1);
}

// A scan held to its owner takes a use only of a session its connection
// opened.
TEST(ScanSessionUse, AScanHeldToItsOwnerTakesOnlyThatOwnersSession) {
  session_table_init();
  ScanSessionSlot &slot = open(3, 0x2001, 1, 7);
  const auto *owner = reinterpret_cast<const DaemonCon *>(&slot);
  const auto *other = reinterpret_cast<const DaemonCon *>(&scan_sessions[4]);
  slot.con = const_cast<DaemonCon *>(owner);
  u32 kind = 9, id = 9;
  CeConfiguration *config = nullptr;
  ScannerProfile *profile = nullptr;
  session_acquire(3, 0x2001, &kind, &id, &config, &profile, other);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(slot.use_count, 1);
  session_acquire(3, 0x2001, &kind, &id, &config, &profile, owner);
  EXPECT_EQ(id, 0x2001u);
  EXPECT_EQ(slot.use_count, 2);
  session_scan_finished(3, 0x2001);
  slot.con = nullptr;
}

TEST(ScanSessionUse, EndAllFreesEverySlotNoScanHolds) {
  session_table_init();
  open(7, 0x11, 1);
  open(107, 0x13, 3);  // two scans run in it
  sessions_end_all();
  EXPECT_TRUE(is_free(7));
  EXPECT_EQ(scan_sessions[107].use_count, 2);
  // The scans finish: the last one frees the slot.
  session_scan_finished(107, 0x13);
  EXPECT_EQ(scan_sessions[107].use_count, 1);
  session_scan_finished(107, 0x13);
  EXPECT_TRUE(is_free(107));
  for (int i = 0; i < kScanSessionSlots; ++i) EXPECT_TRUE(is_free(i)) << i;
  EXPECT_EQ(session_activity(), 0u);
}

TEST(ScanSessionUse, ReleasingTheLastUseTakesBackTheRunningCount) {
  session_table_init();
  const u64 before = running_session_count();
  ScanSessionSlot &slot = open(3, 0x21, 2);
  running_session_add(&slot);
  EXPECT_EQ(running_session_count(), before + 1);
  qor_rwlock_wrlock(scan_sessions_lock);
  EXPECT_FALSE(session_release(&slot, false, false, nullptr, nullptr));
  EXPECT_EQ(running_session_count(), before + 1);
  EXPECT_TRUE(session_release(&slot, false, false, nullptr, nullptr));
  qor_rwlock_unlock(scan_sessions_lock);
  EXPECT_EQ(running_session_count(), before);
  EXPECT_TRUE(is_free(3));
}

u32 __attribute__((ms_abi)) scanner_entry(u32 code, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  const u32 rc = module_companion_operation(code, args);
  __builtin_ms_va_end(args);
  return rc;
}

// Scan logs go to the data directory of a private install root, the
// process's first.
void use_private_data_dir() {
  static install_test::InstallRoot *root = new install_test::InstallRoot();
  static const bool made = [] {
    if (!install_dirs_get(1, root->root().c_str())) abort();
    std::filesystem::create_directories(disklog_data_dir());
    return true;
  }();
  (void)made;
}

// Our scanner module as the engine's scanner, the delivery feature's
// runtime flag (through our configuration module) and the install type's
// offer as each case sets them.
class SessionSampleDelivery : public testing::Test {
 protected:
  void SetUp() override {
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    use_private_data_dir();
    session_table_init();
    iface_.operation = scanner_entry;
    instance_ = scan_test::scanner_instance_create(&iface_, &kind_handle_);
    ASSERT_NE(instance_, nullptr);
    ug_zorvs_scanner = instance_;
    saved_itype_ = zorvs_itype;
    record_ = *itype_record_by_type(ITYPE_TROV);
    zorvs_itype = &record_;
  }
  void TearDown() override {
    if (!settings_.IsOpen()) return;
    ce_runtime_release();
    settings_.Close();
    zorvs_itype = saved_itype_;
    ug_zorvs_scanner = nullptr;
    if (instance_) engine_instance_destroy(instance_);
    if (kind_handle_) scanner_entry(SCANNER_OP_CLOSE, kind_handle_);
  }
  void Configure(bool offered, bool feature) {
    record_.vgn_enabled = offered;
    json_t *error = rpc_api_screen_values_set(
        json_pack("{s:b}", "runtime.settings.features.delivery_manager.enabled", feature), 0);
    EXPECT_EQ(error, nullptr);
    json_decref(error);
    ce_runtime_release();
    ce_runtime_attach_nowatch();
  }

  EngineInterface iface_{};
  void *kind_handle_ = nullptr;
  _t_zorvs_scanner_ *instance_ = nullptr;
  confeng_test::ModuleSettings settings_;
  install_type record_{};
  install_type *saved_itype_ = nullptr;
};

TEST_F(SessionSampleDelivery, AskedOnceAfterAFinishedSessionWithAScanLogWhereOffered) {
  const struct {
    bool offered, feature, interrupted, scan_log;
    u32 triggers;
  } cases[] = {
      {true, true, false, true, 1},
      {true, true, true, true, 0},    // interrupted
      {true, true, false, false, 0},  // no scan log
      {true, false, false, true, 0},  // the feature is off
      {false, true, false, true, 0},  // the install type does not offer it
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.offered << c.feature << c.interrupted << c.scan_log);
    Configure(c.offered, c.feature);
    ScanSessionSlot &slot = open(9, 0x31, 1);
    if (c.scan_log) {
      slot.scan_log = disklog_scan_create(nullptr, 0);
      ASSERT_NE(slot.scan_log, nullptr);
    }
    const u32 before = scanner_delivery_triggers();
    qor_rwlock_wrlock(scan_sessions_lock);
    EXPECT_TRUE(session_release(&slot, c.interrupted, false, nullptr, nullptr));
    qor_rwlock_unlock(scan_sessions_lock);
    EXPECT_EQ(scanner_delivery_triggers() - before, c.triggers);
    EXPECT_TRUE(is_free(9));
  }
}

}  // namespace
