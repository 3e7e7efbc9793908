// Interim status record and reports: nothing is kept and no report can be
// made yet, which the one-shot modes report as a failure.
#include "daemon/stats/reports.h"

void status_init(int) {}
void status_save() {}
int report_generate(const char *, const char *, const char *, const char *) { return 1; }
int report_cleanup() { return 1; }
