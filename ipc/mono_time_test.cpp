/*
 * Checks the time arithmetic with fixed values around its edges, namely carry, borrow, clamping
 * and saturation, and compares two readings of the real clock.
 */
#include "ipc/mono_time.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(MonoTime, AddMilliseconds) {
  struct {
    timespec t;
    u64 ms;
    timespec want;
  } cases[] = {
      {{5, 999999999}, 1, {6, 999999}},
      {{10, 0}, 1000, {11, 0}},
      {{0, 500000000}, 1500, {2, 0}},
      {{3, 123}, 0, {3, 123}},
  };
  for (const auto &c : cases) {
    const timespec got = timespec_add_ms(c.t, c.ms);
    // Prints the computed pair on failure, since timespec_equal alone would only report false.
    EXPECT_TRUE(timespec_equal(got, c.want)) << got.tv_sec << "." << got.tv_nsec;
  }
}

TEST(MonoTime, CompareSubtractAndConvert) {
  EXPECT_TRUE(timespec_less({1, 999999999}, {2, 0}));
  EXPECT_TRUE(timespec_less({2, 1}, {2, 2}));
  EXPECT_FALSE(timespec_less({2, 2}, {2, 2}));
  EXPECT_FALSE(timespec_equal({2, 2}, {2, 3}));

  // The nanoseconds go negative first, so a second has to be borrowed.
  const timespec borrow = timespec_sub_clamped({5, 100}, {3, 200});
  EXPECT_TRUE(timespec_equal(borrow, {1, 999999900}));
  EXPECT_TRUE(timespec_equal(timespec_sub_clamped({3, 0}, {4, 0}), {0, 0}));

  // Truncates: 1000.999999 ms becomes 1000.
  EXPECT_EQ(timespec_to_ms({1, 999999}), 1000);
  EXPECT_EQ(timespec_to_ms({0, 0}), 0);
  // A far expiry waits as long as a wait can, never without limit.
  EXPECT_EQ(timespec_to_ms({5000000, 0}), INT_MAX);
}

TEST(MonoTime, ClockNeverGoesBack) {
  const timespec a = monotonic_now();
  const timespec b = monotonic_now();
  // Equal readings are allowed, as two calls may fall on the same tick.
  EXPECT_FALSE(timespec_less(b, a));
}

}  // namespace
