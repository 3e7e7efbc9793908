// The status message (type 7) that desktop clients, consoles and the status
// command receive, the status-information reply (request 117) and the
// detection-data version text.
#pragma once

#include "daemon/core/daemon_reply.h"
#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// Builds and sends the status message to con with handle; the first one a
// privileged client gets carries the first-status flag. Nothing before the
// status record exists.
void status_send(DaemonCon *con, u32 handle);
// The same to every desktop client or console, handle 0, flag 0.
void status_send(DaemonDest dest);
// 7: status_send(con, handle of the request).
void status_send_request(DaemonCon *con, const IpcMessageHeader *msg);
// 117: the last scans' summaries and the on-access and on-demand totals.
void status_info_request(DaemonCon *con, const IpcMessageHeader *msg);
// The detection-data version text into buf (size bytes, empty when the
// engine has none) -> buf.
char *get_vdb_version(char *buf, int size);
