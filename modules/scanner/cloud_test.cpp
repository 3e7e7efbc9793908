// The fixed cloud answer: its size, the too-small buffer and the copy; the
// reputation switch kept.
#include "modules/scanner/cloud.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Walks the query in a caller's order, size first and then the buffer, and checks the switch by
// setting it and reading it back.
TEST(Cloud, SizeFirstThenTheAnswer) {
  const uint16_t list[] = {'a', 0};
  uint32_t size = 0;
  EXPECT_EQ(cloud_info_answer(list, sizeof list, nullptr, 0, &size), 0u);
  const std::string expected = "no cloud reputation data";
  EXPECT_EQ(size, expected.size() + 1);
  char small[4];
  EXPECT_EQ(cloud_info_answer(list, sizeof list, small, sizeof small, &size), 7009u);
  char out[64] = {};
  EXPECT_EQ(cloud_info_answer(list, sizeof list, out, sizeof out, &size), 0u);
  EXPECT_EQ(std::string(out), expected);
  // A null list passes only with a byte count of 0; with 2 bytes it is a bad argument.
  EXPECT_EQ(cloud_info_answer(nullptr, 0, nullptr, 0, &size), 0u);
  EXPECT_EQ(cloud_info_answer(nullptr, 2, nullptr, 0, &size), 7010u);
  EXPECT_EQ(cloud_info_answer(list, sizeof list, nullptr, 0, nullptr), 7010u);
}

TEST(Cloud, TheSwitchIsKept) {
  EXPECT_EQ(cloud_switch_set(1), 0u);
  EXPECT_TRUE(cloud_switch_on());
  // The flag outlives the test, so it ends switched off.
  EXPECT_EQ(cloud_switch_set(0), 0u);
  EXPECT_FALSE(cloud_switch_on());
}

}  // namespace
