#include "platform/oom.h"

#include <gtest/gtest.h>

TEST(OutOfMemoryDeathTest, ReportsAndAborts) {
  EXPECT_DEATH(qor_out_of_memory(), "out of memory");
}
