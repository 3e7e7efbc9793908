// Interim statistics: no counters are kept yet, so there is nothing to save.
#include "daemon/stats/statistics.h"

void statistics_saveclr() {}
void stats_count_result(int, int, int, int, const EngineScanResult *) {}
void stats_count_event(int, int) {}
void stats_set_last_file(int, const char *) {}
