// Records handed to the management agent that it has not confirmed yet.
// A record sent on a connection counts as delivered only at the agent's
// next query on that same connection (the exchange has no other
// acknowledgement); a connection that closes first leaves its records
// undelivered, so the next announcement sends them again. At least once,
// never lost.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

// One record of a log file on its way to the agent.
struct DisklogPendingRecord {
  std::string path;
  u32 id;
  u64 offset;
};

// The agent connections a record went to, and those open now: connection
// numbers of the request queue.
using DisklogConnections = std::vector<u32>;

// The numbers of client_id's open connections; empty without a queue.
DisklogConnections disklog_agent_connections(u32 client_id);

// The record at (path, id, offset) was sent to recipients (none: forgotten).
void disklog_delivery_sent(const char *path, u32 id, u64 offset,
                           const DisklogConnections &recipients);
// Whether the record is on its way to a connection still open.
bool disklog_delivery_in_flight(const char *path, u32 id, const DisklogConnections &open);
// The agent queried again on connection: what it was sent is delivered
// (returned, for marking in the logs), and what went only to connections
// closed since is forgotten, to be announced again.
std::vector<DisklogPendingRecord> disklog_delivery_confirm(u32 connection,
                                                          const DisklogConnections &open);
// Forgets everything pending (tests, table release).
void disklog_delivery_reset();
