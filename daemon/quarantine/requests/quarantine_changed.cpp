// The quarantine-changed hook: the notice {24, 74, 0, 0, 0, 0} to every
// graphical client, then the new content to the management agent.
#include "daemon/quarantine/requests/quarantine_changed.h"

#include "daemon/core/daemon_reply.h"
#include "daemon/mgmt/quarantine_commands.h"
#include "platform/types.h"

namespace {

constexpr u32 kQuarantineChanged = 74;

}  // namespace

void zorvs_daemon_quar_changed() {
  daemon_send_string(DaemonDest::Gui, kQuarantineChanged, 0, nullptr, nullptr);
  mdm_send_quarantine();
}
