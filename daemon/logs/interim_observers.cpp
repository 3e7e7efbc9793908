// Interim protection status: it is only counted until it is computed.
#include <atomic>

#include "daemon/logs/config_observers.h"

namespace {

std::atomic<u32> status_updates{0};

}  // namespace

void security_status_update(u32, DaemonCon *) { ++status_updates; }
u32 security_status_update_count() { return status_updates.load(); }
