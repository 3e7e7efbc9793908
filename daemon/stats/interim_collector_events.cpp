// Interim collector lines: none are written until the collector is served.
#include "daemon/stats/collector_events.h"

void scom_malware_event(int, const char *, const char *, const char *, const char *,
                        const char *, const char *, const char *, u64) {}
void scom_pending_restart_event(int) {}
