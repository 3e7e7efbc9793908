// One event per interval, each with the occurrences since the last.
#include "platform/event_rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(EventRateLimit, OnePerIntervalWithTheCountSinceTheLast) {
  EventRateLimit limit(1000);
  const struct {
    u64 now_ms;
    u64 written;  // the count the event carries, 0 when held back
  } steps[] = {
      {5000, 1},  // the first at once
      {5001, 0}, {5500, 0}, {5999, 0},
      {6000, 4},  // the interval passed: the three held back and this one
      {6001, 0},
      {9000, 2},  // a quiet spell writes the next at once
      {9000, 0},
  };
  for (const auto &step : steps) EXPECT_EQ(limit.Occur(step.now_ms), step.written) << step.now_ms;
  EXPECT_EQ(limit.Total(), 8u);
}

TEST(EventRateLimit, CountsEveryOccurrenceFromManyThreads) {
  EventRateLimit limit(60000);
  std::vector<std::thread> threads;
  std::atomic<u64> written{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++)
        if (limit.Occur(100) != 0) written++;
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(written.load(), 1u);
  EXPECT_EQ(limit.Total(), 4000u);
}

}  // namespace
