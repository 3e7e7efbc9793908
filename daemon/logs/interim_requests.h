// Request handlers of the logs, statistics and status that the dispatcher
// calls and that are not served yet: until each is built it answers as an
// unknown type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// 41, with the passed descriptor (-1 when none).
void suppform_request(DaemonCon *con, const IpcMessageHeader *msg, int fd);
