// Interim status summary: the status record is not rendered yet, so the
// summary prints nothing and the status word gives no items.
#include "daemon/stats/status_summary.h"

void status_write_summary(const IpcMessageHeader *) {}

void status_report_items(u32, u32, void (*)(void *, int, u32), void *) {}
