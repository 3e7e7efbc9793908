// The query that collects a log's undelivered records as translated texts
// for the management agent, batch by batch, marking what it handed over.
#pragma once

#include "daemon/logs/disklog_delivery.h"
#include "daemon/logs/disklog_store.h"
#include "platform/types.h"

struct _t_zorvs_scanner_;

// One output entry, followed by its data; the last one has next 0. Entries
// follow texts of any length, so their words are read and written as bytes.
struct disklog_query_entry {
  u32 header_size;  // 16
  u32 data_offset;  // 16, from the entry's start
  u32 data_size;
  u32 next;  // offset of the next entry from this one
};
constexpr u32 DISKLOG_QUERY_ENTRY_SIZE = 16;

// Results beyond the store's own codes.
enum : int {
  DISKLOG_QUERY_NO_MEMORY = 7002,
  DISKLOG_QUERY_FULL = 7009,
  DISKLOG_QUERY_MISSING = 7010,
  DISKLOG_QUERY_READ_FAILED = 7013,
  DISKLOG_QUERY_NOTHING = 7017,
};

// Fills the chain at *entry (space bytes behind its header) with the texts
// of the undelivered live records of the log at path: 0 at the end of the
// records, or one of the codes above; *used gets the bytes written. The
// records whose text found room are marked delivered; with recipients
// (the management agent's connections) they are instead handed to the
// delivery ledger as sent to them, and records still on their way to one
// of them are left out.
int disklog_query(const char *path, disklog_store *store, u32 log_id, disklog_query_entry **entry,
                  u32 space, u32 *used, _t_zorvs_scanner_ *scanner,
                  const DisklogConnections *recipients = nullptr);
