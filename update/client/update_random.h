// The random draws and the clock of an update context: each context owns a
// generator seeded from the time, and tests give fixed seeds and times.
#pragma once

#include <random>

#include "platform/types.h"

class UpdateRandom {
 public:
  explicit UpdateRandom(u64 seed) : engine_(seed) {}
  // 0 ... 2147483647.
  u32 Next() { return static_cast<u32>(engine_() >> 33); }

 private:
  std::mt19937_64 engine_;
};

// Seconds since 1970.
using UpdateClock = i64 (*)();
i64 upd_time_now();
