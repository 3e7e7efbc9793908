/*
 * Checks in a death-test child that the out-of-memory event reaches standard error.
 */
#include "platform/oom.h"

#include <gtest/gtest.h>

TEST(OutOfMemoryDeathTest, ReportsEventAndAborts) {
  EXPECT_DEATH(qor_out_of_memory(), "error\\[[0-9a-f]{8}\\]: 0x14100002");
}
