// Interim restart mark and mail-threat report lines: nothing is kept yet.
#include "daemon/stats/reports.h"

void status_set_restart_pending(unsigned) {}
void report_add_threat(const char *, const char *, const char *, int, int, int) {}
