// The appliance-update check request: a bare 24-byte header.
#include "daemon/tasks/table/appliance_check.h"

#include "daemon/observers/daemon_self.h"
#include "platform/types.h"

namespace {
constexpr u32 kApplianceCheckRequest = 118;
constexpr u32 kDaemonComponentId = 0x2000600;
}  // namespace

void appliance_check_request_send() {
  const u32 request[6] = {sizeof request, kApplianceCheckRequest, 0, kDaemonComponentId, 0, 0};
  daemon_self_send(request, sizeof request);
}
