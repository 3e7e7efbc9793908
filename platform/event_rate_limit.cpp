// Holding back repeated events: one per interval, with the count.
#include "platform/event_rate_limit.h"

u64 EventRateLimit::Occur(u64 now_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  ++total_;
  ++held_back_;
  if (written_ && now_ms - written_at_ms_ < interval_ms_) return 0;
  written_ = true;
  written_at_ms_ = now_ms;
  const u64 count = held_back_;
  held_back_ = 0;
  return count;
}

u64 EventRateLimit::Total() {
  std::lock_guard<std::mutex> hold(lock_);
  return total_;
}
