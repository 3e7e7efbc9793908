// No update run exists yet that could be cancelled; the last update time is
// the scanner engine's own record.
#include "daemon/update/update_control.h"

#include "engine/host/engine_instance.h"

void cancel_update() {}

u64 upd_engine_last_update_time() { return engine_update_last_time(ug_zorvs_scanner); }
