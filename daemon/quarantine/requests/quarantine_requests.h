// The clients' quarantine requests.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// 2, with the passed descriptor (-1 when none).
void quar_request(DaemonCon *con, const IpcMessageHeader *msg, int fd);
// 3
void quar_chadd_request(DaemonCon *con, const IpcMessageHeader *msg, int fd);
// 44
void quar_user_request(DaemonCon *con, const IpcMessageHeader *msg);
