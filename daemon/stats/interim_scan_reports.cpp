// Interim restart mark: nothing is kept yet.
#include "daemon/stats/reports.h"

void status_set_restart_pending(unsigned) {}
