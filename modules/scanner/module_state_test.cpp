// The status query answers the host's question only; rescans are counted.
#include "modules/scanner/module_state.h"

#include <gtest/gtest.h>

namespace {

// Calls the state functions directly, with accepted and refused arguments, and checks that rescans
// move the counter.
TEST(ScannerModuleState, TheStatusQueryAnswersAWordHoldingOne) {
  const uint32_t one = 1, other = 2;
  EXPECT_EQ(scanner_status_query(&one), 0u);
  EXPECT_EQ(scanner_status_query(&other), 7010u);
  EXPECT_EQ(scanner_status_query(nullptr), 7010u);
}

TEST(ScannerModuleState, EveryRescanIsCounted) {
  uint64_t before = 0, after = 0;
  EXPECT_EQ(scanner_rescan_count(nullptr), 7010u);
  ASSERT_EQ(scanner_rescan_count(&before), 0u);
  EXPECT_EQ(scanner_rescan_quarantine(), 0u);
  EXPECT_EQ(scanner_rescan_quarantine(), 0u);
  ASSERT_EQ(scanner_rescan_count(&after), 0u);
  // The counter is shared by the process and has no reset, so the test compares with the earlier
  // reading.
  EXPECT_EQ(after, before + 2);
}

}  // namespace
