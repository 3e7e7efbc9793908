// Failed password checks counted per (peer account, user name).
#include "daemon/auth/auth_lockout.h"

namespace {

// Above this many entries, entries without a running lock-out or count
// worth keeping are dropped.
constexpr size_t kPruneAbove = 1024;

}  // namespace

bool AuthLockout::Locked(uid_t peer, const std::string &user, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = entries_.find({peer, user});
  if (found == entries_.end() || found->second.failures < kFailures) return false;
  if (now < found->second.locked_until) return true;
  entries_.erase(found);  // the period is over: a fresh count
  return false;
}

void AuthLockout::Failed(uid_t peer, const std::string &user, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (entries_.size() > kPruneAbove) DropExpired(now);
  Entry &entry = entries_[{peer, user}];
  if (entry.failures >= kFailures) return;
  if (++entry.failures == kFailures) entry.locked_until = now + period_;
}

void AuthLockout::Succeeded(uid_t peer, const std::string &user) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.erase({peer, user});
}

size_t AuthLockout::Size() {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

void AuthLockout::DropExpired(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry &e = it->second;
    const bool running = e.failures >= kFailures && now < e.locked_until;
    it = running ? std::next(it) : entries_.erase(it);
  }
}

AuthLockout &auth_lockout() {
  static AuthLockout lockout(std::chrono::seconds(30));
  return lockout;
}
