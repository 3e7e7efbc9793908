// Lock-out of repeated password guessing: after three failed checks in a
// row from one peer account for one user name, that peer's further checks
// of the name are refused without asking PAM for a period. Other peers are
// not affected, so no local user can lock another out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class AuthLockout {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailures = 3;

  explicit AuthLockout(Clock::duration period) : period_(period) {}

  // Whether checks of user from peer are refused at now.
  bool Locked(uid_t peer, const std::string &user, Clock::time_point now);
  // One failed check; the third in a row starts the lock-out.
  void Failed(uid_t peer, const std::string &user, Clock::time_point now);
  // A successful check clears the count.
  void Succeeded(uid_t peer, const std::string &user);
  // Entries held (bounded: expired ones are dropped as new ones come).
  size_t Size();

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point locked_until{};
  };
  using Key = std::pair<uid_t, std::string>;
  void DropExpired(Clock::time_point now);

  std::mutex lock_;
  Clock::duration period_;
  std::map<Key, Entry> entries_;
};

// The process's lock-out, 30 s long.
AuthLockout &auth_lockout();
