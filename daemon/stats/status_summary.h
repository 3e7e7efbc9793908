// What the status command prints of the product's status: the summary of a
// status message and the items of the protection-status word.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

// Prints the product status summary of a status message (type 7).
void status_write_summary(const IpcMessageHeader *status);
// Calls add once per status item (severity, message id) of the protection
// status word (low and high halves).
void status_report_items(u32 low, u32 high, void (*add)(void *user, int severity, u32 message),
                         void *user);
