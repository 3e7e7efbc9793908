// Interim session lookup for scan requests: no session lends its settings
// yet, so requests use the daemon's own.
#include "daemon/core/scan_sessions.h"

i32 scan_session_lookup(u32, u32, i32 *scan_log_id, i32 *found_session_id, CeConfiguration **,
                        ScannerProfile **) {
  *scan_log_id = 0;
  *found_session_id = 0;
  return 0;
}
void scan_session_release(u32, u32) {}
