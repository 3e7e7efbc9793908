// Cloud-reputation information from the scanning engine and the report on
// the running processes that the inspection program trov_pnx delivers:
// requests 65 (CLOUDINFO), 64 (the report, sent to every client that asked
// while one run of the program lasted) and 63 (the program's delivery).
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// The code a report message carries when no report is stored.
constexpr u32 kNoProcessReport = 50001;

// 65: the text list of the request handed to the engine, its answer and
// the list sent back.
void handle_cloud_info(DaemonCon *con, const IpcMessageHeader *msg);
// 64: runs trov_pnx unless a run is in progress, then sends the report to
// every connection that asked meanwhile.
void handle_cloud_process_info(DaemonCon *con, const IpcMessageHeader *msg);
// 63: the running program's report, taken only from that program's own
// connection.
void handle_running_processes(DaemonCon *con, const IpcMessageHeader *msg);
// Forgets the stored report.
void process_info_clear();
