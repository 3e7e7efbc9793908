// Interim rename tracking: nothing is kept yet, so nothing expires, and
// request copies are let go without a deferred re-scan.
#include "daemon/onaccess/rename_tracking.h"

#include "daemon/core/daemon_con.h"

void rename_clean() {}
void rename_set_latest_stamp(u64) {}
void rename_record(u64, const char *, const char *) {}
void rename_keep_request(DaemonReq *copy, u64) { copy->Unref(); }
