// The scan-cache server's statistics (message 107, sent every half second)
// relayed to every connected system console.
#pragma once

class DaemonCon;
struct IpcMessageHeader;

// Request 107: relays the nine-word message; sends nothing back. The
// request table admits only connections identified as the scan-cache
// server, so no other client can put counters on the consoles' screens.
void scache_stats_relay(DaemonCon *con, const IpcMessageHeader *msg);
