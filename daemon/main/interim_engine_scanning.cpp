// Interim start of scanning: no engine is loaded yet, so there is nothing
// to start.
#include "daemon/main/startup_steps.h"

int engine_scanning_start(_t_zorvs_scanner_ *) { return 0; }
