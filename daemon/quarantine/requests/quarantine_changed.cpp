// The quarantine-changed notice: {24, 74, 0, 0, 0, 0} to every graphical
// client.
#include "daemon/quarantine/requests/quarantine_changed.h"

#include "daemon/core/daemon_reply.h"
#include "platform/types.h"

namespace {

constexpr u32 kQuarantineChanged = 74;

}  // namespace

void zorvs_daemon_quar_changed() {
  daemon_send_string(DaemonDest::Gui, kQuarantineChanged, 0, nullptr, nullptr);
}
