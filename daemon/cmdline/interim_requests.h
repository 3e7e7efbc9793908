// Request handlers of settings export and import that the dispatcher calls
// and that are not served yet: until each is built it answers as an unknown
// type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// 25, writing to the passed descriptor.
void handle_export_settings(DaemonCon *con, const IpcMessageHeader *msg, int fd);
// 26, reading from the passed descriptor.
void handle_import_settings(DaemonCon *con, const IpcMessageHeader *msg, int fd);
