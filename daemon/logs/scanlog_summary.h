// Scan-log summaries: when a scan was made, by whom, with which detection
// data and what it found, read from a scan log's first two records (the
// scan-start document and a threat record carrying the version); who may
// see a scan log; the summary as a list entry, a one-line text and a
// compact binary block; and the end-of-scan message to the GUI clients.
// Also the two readers FORMATLOG uses: a log opened at its last
// "max_last" records.
#pragma once

#include <sys/types.h>

#include "daemon/logs/disklog_store.h"
#include "platform/buffer.h"
#include "platform/types.h"

class DaemonCon;

struct scanlog_info {
  u64 time;  // the store's creation, unix seconds
  char *name;
  void *start_body;
  u32 start_length;
  char *version;
};

// The log at path opened for reading at its last "max_last" records, or
// none (the last error tells why; a failed skip writes event 0x1510005A).
disklog_store *disklog_open_last(const char *path);

// The summary of the store positioned at its first record (free it), or
// none when the records do not give one.
scanlog_info *scanlog_info_read(const char *name, disklog_store *store);
// The same for the file at path; one that does not open writes event
// 0x15100059.
scanlog_info *scanlog_info_from_file(const char *name, const char *path);
void scanlog_info_free(scanlog_info *info);

i64 scanlog_info_time(const scanlog_info *info);
// Ordering by creation time, equal times by name.
int scanlog_info_compare(const scanlog_info *a, const scanlog_info *b);

// 0 when the client may see the scan log: privileged clients see all, the
// others those whose start document names their user.
int scanlog_access_denied(DaemonCon *connection, const scanlog_info *info);
// 0 when the client may see the file; 1 when not or without a summary.
int scanlog_check_access(DaemonCon *connection, const char *name, const char *path);

// The summary's list entries (one per decoded entry of the start record,
// named by the file); nothing for none.
void scanlog_append_entry(buffer *out, const scanlog_info *info);
// "<prefix>Date:...|Paths:...|Total:...|Infected:...|Cleaned:...|Status:...
// |Vdb: <version>" without NUL; nothing unless the start record decodes to
// one entry of at least five values.
void scanlog_summary_text(buffer *out, const char *prefix, const scanlog_info *info);
// The 8-byte time, the name, the five values and the version, each text
// with its NUL -> the bytes appended (0 when the start record does not give
// the values).
u32 scanlog_summary_binary(buffer *out, const scanlog_info *info);

// Message 73 with the scan log's list entry (empty without a summary) to
// the GUI clients of uid and the privileged ones.
void scanlog_broadcast_summary(const char *path, uid_t uid);
