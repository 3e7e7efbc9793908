// The uses of a session's slot: scans take and give back uses, the end of
// all sessions frees every slot no scan holds, and a slot is zeroed (its
// index kept) when its last use goes.
#include "daemon/scan/scan_session.h"

#include <gtest/gtest.h>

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

}  // namespace
