// The appliance-update requests: 118 runs both checks, 119 lists what they
// found, 126 downloads the product package, 127 tells the consoles to
// refresh. Replies carry the sender id 0x2000600.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// 118: the product check, the operating-system check, then the security
// status; nothing without the console's settings or on a non-appliance.
void appliance_updates_check(DaemonCon *con, const IpcMessageHeader *msg);
// 119: the package list and the product version (no reply on a
// non-appliance).
void appliance_updates_list(DaemonCon *con, const IpcMessageHeader *msg);
// 126: with bit 0 of word 6, the download; the two paths or the error reply.
void appliance_product_update(DaemonCon *con, const IpcMessageHeader *msg);
// 127: message 127 to every console client.
void appliance_update_notify();
