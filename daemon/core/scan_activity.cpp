// The session notification to the GUI clients.
#include "daemon/core/scan_activity.h"

#include "daemon/core/daemon_reply.h"
#include "daemon/core/scan_sessions.h"

namespace {
constexpr u32 kSessionActivityType = 76;
}

// The mask is a snapshot: session_activity() releases the table's lock before the send starts.
void scan_activity_broadcast() {
  // Seven words of 4 bytes give the leading 28.
  u32 header[7] = {28, kSessionActivityType, 0, 0, 0, 0, session_activity()};
  daemon_send_string(DaemonDest::Gui, kSessionActivityType, 0, header, nullptr);
}
