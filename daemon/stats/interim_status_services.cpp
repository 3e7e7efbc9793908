// Interim management events: there is no management server to tell yet.
#include "daemon/stats/status_services.h"

void scom_engine_event(int) {}
