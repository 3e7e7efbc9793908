// Sequential reading of a store's records into one growing buffer, for the
// readers that walk a whole log (record lists, scan-log renderings).
#pragma once

#include "daemon/logs/disklog_store.h"
#include "platform/types.h"

// Reads the record under the store's cursor into *buffer (allocated or
// grown as needed, *capacity its size; the caller frees it) and advances:
// the body length, or 0 at the end or on an error (event 0x1510005A). time
// comes in unix seconds; each output may be none.
u32 disklog_read_next(disklog_store *store, u32 *kind, u64 *time, u32 *record_id, bool *deleted,
                      void **buffer, u32 *capacity);
// The same with the end told apart from an empty body: true with *length
// set for a record, false at the end or on an error.
bool disklog_read_record(disklog_store *store, u32 *kind, u64 *time, u32 *record_id,
                         bool *deleted, void **buffer, u32 *capacity, u32 *length);
