// Request handlers of the guest machines that the dispatcher and the read
// path call and that are not served yet: until each is built it answers as
// an unknown type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class ConfigSnapshot;
class DaemonCon;
class DaemonReq;

// 102
void sva_machines_list_request(DaemonCon *con, const IpcMessageHeader *msg,
                               ConfigSnapshot *snapshot);
// 104
void sva_machine_cmd_resp(DaemonCon *con, const IpcMessageHeader *msg);
// 106, on the run-loop thread.
void sva_response_request(DaemonReq *request);
