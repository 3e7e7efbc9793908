// Interim statistics names and management events: nothing is counted yet
// and there is no management server to tell.
#include "daemon/stats/status_services.h"

void stats_init_paths(const char *) {}
void scom_engine_event(int) {}
