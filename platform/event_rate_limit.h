// A bound on how often one kind of event is written, for events a peer can
// cause at will: the first is written at once, then at most one per
// interval, each saying how many occurred since the last one written.
#pragma once

#include <mutex>

#include "platform/types.h"

class EventRateLimit {
 public:
  explicit EventRateLimit(u64 interval_ms) : interval_ms_(interval_ms) {}

  // Counts one occurrence at now_ms (a monotonic clock) -> 0 when its event
  // is held back, else how many occurred since the last event written, this
  // one included. Safe from any thread.
  u64 Occur(u64 now_ms);
  // Every occurrence counted so far.
  u64 Total();

 private:
  std::mutex lock_;
  const u64 interval_ms_;
  bool written_ = false;
  u64 written_at_ms_ = 0;
  u64 held_back_ = 0;
  u64 total_ = 0;
};
