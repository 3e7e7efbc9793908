// The scan-cache server's statistics (message 107, sent every half second)
// relayed to every connected system console.
#pragma once

class DaemonCon;
struct IpcMessageHeader;

// Request 107: relays the nine-word message when it came from a connection
// identified as the scan-cache server; sends nothing back.
void scache_stats_relay(DaemonCon *con, const IpcMessageHeader *msg);
