// Control of the scanner engine's update runs; the last update time is the
// engine's own record.
#include "daemon/update/update_control.h"

#include "engine/host/engine_instance.h"
#include "engine/host/engine_update.h"

void cancel_update() { engine_update_cancel(); }

u64 upd_engine_last_update_time() { return engine_update_last_time(ug_zorvs_scanner); }
