// Rename tracking of the on-access scans that are kept for a later re-scan:
// directory renames the on-access agent reports, ordered by its event
// stamps, rewrite the paths of kept requests before they are queued again.
#pragma once

#include <string>

#include "platform/types.h"

class DaemonReq;

// Periodic task: drops the kept requests and renames whose stamps left the
// window of the latest stamp (the 8192 before it, up to it).
void rename_clean();

// The latest event stamp: moved only by stamped requests of the on-access
// agent, so other clients cannot shift the window.
void rename_set_latest_stamp(u32 sender_id, u64 stamp);
u64 rename_latest_stamp();
// Records that directory old_dir was renamed to new_dir at stamp, and
// queues the kept requests it now matches at the back of list 0.
void rename_record(u64 stamp, const char *old_dir, const char *new_dir);
// Takes over a request copy whose path overrides the message's and whose
// words 19-20 hold its stamp, to scan again later: queued at the back of list 0 at once when a rename already
// matches it, else kept.
void rename_keep_request(DaemonReq *copy);
// How many requests are kept.
size_t rename_kept_count();

// dir with a '/' at its end ("" gives "/").
std::string rename_dir_prefix(const char *dir);
