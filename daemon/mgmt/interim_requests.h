// Request handlers of the management connector and the guest machines that
// the dispatcher and the read path call and that are not served yet: until
// each is built it answers as an unknown type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class ConfigSnapshot;
class DaemonCon;
class DaemonReq;

// 97
void mdm_listener_register(DaemonCon *con, const IpcMessageHeader *msg);
// 99
void mdm_status_request(DaemonCon *con, const IpcMessageHeader *msg);
// 100
void mdm_announce_request(DaemonCon *con, const IpcMessageHeader *msg);
// 101
void mdm_task_start_request(DaemonCon *con, const IpcMessageHeader *msg);
// 102
void sva_machines_list_request(DaemonCon *con, const IpcMessageHeader *msg,
                               ConfigSnapshot *snapshot);
// 104
void sva_machine_cmd_resp(DaemonCon *con, const IpcMessageHeader *msg);
// 106, on the run-loop thread.
void sva_response_request(DaemonReq *request);
// 4096
void mdm_command_request(DaemonCon *con, const IpcMessageHeader *msg);
