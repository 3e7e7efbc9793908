// Request handlers of the appliance-update requests that the dispatcher
// calls and that are not served yet: until each is built it answers as an
// unknown type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// 118
void appliance_updates_check();
// 119
void appliance_updates_list(DaemonCon *con, const IpcMessageHeader *msg);
// 126
void appliance_product_update(DaemonCon *con, const IpcMessageHeader *msg);
// 127
void appliance_update_notify();
