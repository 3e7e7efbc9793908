// Relay of the scan-cache server's statistics to the system consoles.
#include "daemon/guests/scache_stats_relay.h"

#include <cstring>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_reply.h"
#include "ipc/ipc_message.h"

namespace {
// Copies the first nine words of a statistics message and broadcasts them to the consoles,
// dropping a message that is shorter than 36 bytes or has an error offset.
constexpr u32 kStatsType = 107;
constexpr u32 kStatsWords = 9;
constexpr u32 kStatsSize = kStatsWords * 4;
}  // namespace

void scache_stats_relay(DaemonCon *, const IpcMessageHeader *msg) {
  if (msg->size < kStatsSize || msg->error_offset != 0) return;
  u32 words[kStatsWords];
  memcpy(words, msg, kStatsSize);
  // A longer message is cut, so the first word is set to the 36 bytes sent.
  words[0] = kStatsSize;
  words[5] = 0;
  DaemonBroadcastWriter consoles(CLIENT_ID_SYSCON, nullptr, nullptr);
  consoles.Send(kStatsType, words[2], words, nullptr, 0);
}
