// The session table's activity mask.
#include "daemon/core/scan_sessions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the activity mask over small table layouts: fill rebuilds the global session table from a
// case's SlotState rows, and the test compares session_activity with the expected bits.
struct SlotState {
  i32 use_count;
  u32 state;
  bool scan_log;
};

// Stands in for a session's scan log: only its presence counts here.
DisklogScan *some_scan_log() {
  static char log;
  return reinterpret_cast<DisklogScan *>(&log);
}

void fill(const std::vector<SlotState> &slots) {
  session_table_init();
  int index = 7;
  for (const SlotState &s : slots) {
    ScanSessionSlot &slot = scan_sessions[index];
    slot.use_count = s.use_count;
    slot.state = s.state;
    slot.scan_log = s.scan_log ? some_scan_log() : nullptr;
    // Rows land in slots 7, 107, 207 and so on, so the mask has to come from a walk over the
    // table, not from its first entries.
    index += 100;
  }
}

TEST(ScanSessions, ActivityCountsOpenSessionsThatAreNotPaused) {
  const struct {
    std::vector<SlotState> slots;
    u32 mask;
  } cases[] = {
      {{}, 0},
      {{{1, 0, false}}, 1},
      {{{2, SESSION_SCANNING, true}}, 2},
      {{{1, 0, false}, {1, 0, true}}, 3},
      {{{1, SESSION_PAUSED, false}, {1, SESSION_PAUSE_ASKED, true}}, 2},
      {{{0, 0, false}, {0, 0, true}}, 0},  // free slots
  };
  for (const auto &c : cases) {
    fill(c.slots);
    EXPECT_EQ(session_activity(), c.mask) << c.slots.size();
  }
}

}  // namespace
