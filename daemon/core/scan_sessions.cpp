// The scan-session table's set-up, the activity mask and its notification
// to the GUI clients.
#include "daemon/core/scan_sessions.h"

#include <unistd.h>

#include <cstring>

#include "daemon/core/daemon_reply.h"
#include "platform/event_log.h"
#include "platform/qor_event.h"
#include "platform/qor_sync.h"

ScanSessionSlot scan_sessions[kScanSessionSlots];
// Made before main, so that a request naming a session never finds them
// missing.
qor_rwlock *scan_sessions_lock = qor_rwlock_create();
qor_event_group *scan_sessions_pause = qor_event_create(kScanSessionSlots, 0);

namespace {
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kSessionActivityType = 76;
}

void session_table_init() {
  memset(scan_sessions, 0, sizeof scan_sessions);
  for (int i = 0; i < kScanSessionSlots; ++i) scan_sessions[i].index = i;
  if (!scan_sessions_lock || !scan_sessions_pause) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
    _exit(71);
  }
}

u32 session_activity() {
  u32 mask = 0;
  qor_rwlock_rdlock(scan_sessions_lock);
  for (const ScanSessionSlot &slot : scan_sessions) {
    if (slot.use_count <= 0 || (slot.state & SESSION_PAUSED)) continue;
    mask |= slot.scan_log ? 2u : 1u;
    if (mask == 3) break;
  }
  qor_rwlock_unlock(scan_sessions_lock);
  return mask;
}

void scan_activity_broadcast() {
  u32 header[7] = {28, kSessionActivityType, 0, 0, 0, 0, session_activity()};
  daemon_send_string(DaemonDest::Gui, kSessionActivityType, 0, header, nullptr);
}
