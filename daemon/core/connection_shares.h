// How the scanner's connection table is shared between the machine's
// users: the clients that administer the scanner (root, the configured
// user, the appliance's own agents) may use every slot, every other user
// only a share, so that no local user can keep them out by holding
// connections open.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>

#include "platform/types.h"

class ConnectionShares {
 public:
  // A desktop user keeps one connection open for its notifications and a
  // few more while it scans or looks at logs; sixteen leaves room for
  // several such sessions of one user.
  static constexpr u32 kPerUser = 16;
  // Half the table at most for all users that do not administer the
  // scanner together: the other half stays free for those that do.
  static constexpr u32 kSharedPart = 2;
  // A user over its share is reported at most this often.
  static constexpr u64 kReportIntervalMs = 60000;

  explicit ConnectionShares(u32 total) : shared_limit_(total / kSharedPart) {}

  // Counts a new connection of uid and says whether it may stay; one of an
  // administering client always may (the table's own limit still holds).
  bool Take(uid_t uid, bool administers);
  // Gives back a connection that Take counted for a user that does not
  // administer the scanner.
  void Give(uid_t uid);
  // Whether a refusal of uid at now is to be reported: once a minute.
  bool ReportNow(uid_t uid, const timespec &now);
  // Connections held by users that do not administer the scanner.
  u32 Shared() const { return shared_; }

 private:
  u32 shared_limit_;
  u32 shared_ = 0;
  std::map<uid_t, u32> held_;
  std::map<uid_t, timespec> reported_;
};
