// The door's events: one rate limit per reason and user.
#include "daemon/core/door_events.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/core/daemon_con.h"
#include "platform/event_rate_limit.h"
#include "platform/qor_time.h"

bool door_event_due(const char *reason, uid_t uid) {
  static std::mutex lock;
  // One entry per reason and user that ever caused an event: the reasons
  // are the code's own names, the users those of the machine.
  static std::map<std::pair<std::string, uid_t>, EventRateLimit> limits;
  EventRateLimit *limit;
  {
    std::lock_guard<std::mutex> hold(lock);
    limit = &limits.try_emplace(std::make_pair(std::string(reason), uid), kDoorEventIntervalMs)
                 .first->second;
  }
  return limit->Occur(qor_clock_ms()) != 0;
}

bool door_event_due(DaemonCon *con, const char *reason) {
  return !con || !con->memory_charged || door_event_due(reason, con->Identity().uid);
}
