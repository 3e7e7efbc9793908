// Request handlers of authentication that the dispatcher calls and that are
// not served yet: until each is built it answers as an unknown type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// 82
void auth_user_request(DaemonCon *con, const IpcMessageHeader *msg);
// 83
void auth_user_logout(DaemonCon *con, const IpcMessageHeader *msg);
