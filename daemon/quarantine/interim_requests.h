// Request handlers of quarantine that the dispatcher calls and that are
// not served yet: until each is built it answers as an unknown type.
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
