// Update runs a task asks for: request 5 on the daemon's own connection, so
// that the run goes through the update queue like any client's.
#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/tasks/task_actions.h"
#include "ipc/ipc_catalogue.h"

namespace {

void send_update_request(const SchedCommon &common, u32 clear_files) {
  LoopSocket *self = daemon_self;
  if (!self) return;
  const char *uuid = common.command_uuid && common.command_uuid[0] ? common.command_uuid : nullptr;
  ipc_send_update_request(self, CLIENT_ID_DAEMON, "daemon", 0, uuid, clear_files, 0);
}

}  // namespace

void sched_request_update(u32, const SchedCommon &common) { send_update_request(common, 0); }

void sched_request_clean_update(u32, const SchedCommon &common) { send_update_request(common, 1); }
