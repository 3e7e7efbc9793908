// Request handlers of scanning that the dispatcher calls
// and that are not served yet: until each is built it answers as an unknown
// type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class ConfigSnapshot;
class DaemonCon;
class DaemonReq;
struct ScanWorker;

// 63
void handle_running_processes(DaemonCon *con, const IpcMessageHeader *msg);
// 64
void handle_cloud_process_info(DaemonCon *con, const IpcMessageHeader *msg);
// 65
void handle_cloud_info(DaemonCon *con, const IpcMessageHeader *msg);
// 85
void handle_is_path_excluded(DaemonCon *con, const IpcMessageHeader *msg);
