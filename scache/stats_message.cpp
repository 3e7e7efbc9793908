// Sending the scan-cache statistics message.
#include "scache/stats_message.h"

#include "ipc/ipc_message.h"

void ipc_send_scache_stats(LoopSocket *socket, u32 component_id, u32 fresh, u32 search_total,
                           u32 errors) {
  // The first word is the array's size in bytes, 9 * 4 = 36, so it follows the array if a word is
  // added.
  u32 words[9] = {sizeof words, IPC_MSG_SCACHE_STATS, 0, component_id, 0, 0,
                  fresh,        search_total,         errors};
  ipc_send_message(socket, IPC_MSG_SCACHE_STATS, component_id, nullptr, 0, words, nullptr, -1);
}
