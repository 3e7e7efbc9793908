// Interim statistics: no counters are kept yet, so there is nothing to save.
#include "daemon/logs/statistics.h"

void statistics_saveclr() {}
