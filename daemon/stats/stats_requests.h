// The statistics requests of clients: STATS (type 15) reads or clears one
// scanner's counters, STATS_ALL (type 16) several scanners' in the fixed
// statistics block. Clearing needs a privileged connection.
#pragma once

#include "ipc/ipc_message.h"

class DaemonCon;

void stats_request(DaemonCon *con, const IpcMessageHeader *msg);
void stats_all_request(DaemonCon *con, const IpcMessageHeader *msg);
