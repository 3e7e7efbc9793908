// The connection shares: counts per user, the limits, and the pace of the
// reports about users over their share.
#include "daemon/core/connection_shares.h"

#include "ipc/mono_time.h"

bool ConnectionShares::Take(uid_t uid, bool administers) {
  if (administers) return true;
  u32 &held = held_[uid];
  if (held >= kPerUser || shared_ >= shared_limit_) {
    if (held == 0) held_.erase(uid);
    return false;
  }
  ++held;
  ++shared_;
  return true;
}

void ConnectionShares::Give(uid_t uid) {
  const auto held = held_.find(uid);
  if (held == held_.end()) return;
  --shared_;
  if (--held->second == 0) held_.erase(held);
}

bool ConnectionShares::ReportNow(uid_t uid, const timespec &now) {
  // Reports older than the interval say nothing any more: forget them, so
  // the table holds only users refused in the last minute.
  for (auto it = reported_.begin(); it != reported_.end();) {
    if (timespec_less(timespec_add_ms(it->second, kReportIntervalMs), now)) {
      it = reported_.erase(it);
    } else {
      ++it;
    }
  }
  return reported_.emplace(uid, now).second;
}
