// Rename tracking of the on-access scans that are kept for a later re-scan.
#pragma once

#include "platform/types.h"

class DaemonReq;

// Periodic task: drops the kept requests and renames that left the window
// of recent events.
void rename_clean();

// The event stamp of the most recent scan request (0 for one without).
void rename_set_latest_stamp(u64 stamp);
// Records that directory old_dir was renamed to new_dir at stamp.
void rename_record(u64 stamp, const char *old_dir, const char *new_dir);
// Takes over a request copy to scan again later: queued at the back of
// list 0 at once when a rename already matches it, else kept.
void rename_keep_request(DaemonReq *copy, u64 stamp);
