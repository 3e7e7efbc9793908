// Message 107: the scan-cache counters the daemon relays to the console.
#pragma once

#include "platform/types.h"

class LoopSocket;

enum : u32 { IPC_MSG_SCACHE_STATS = 107 };

// Header words 6 to 8: fresh entries, searches, signature and message
// errors; no sender name, no payload.
void ipc_send_scache_stats(LoopSocket *socket, u32 component_id, u32 fresh, u32 search_total,
                           u32 errors);
