// The process-wide slot of the database module (kind 23): one context and
// the handle its loader gave for the module, shared by every engine
// instance of the process, reloaded only when the module file in the
// directory is newer than the one in use.
#pragma once

#include "engine/host/engine_sharing.h"
#include "engine/services/api_callback.h"

// The slot's context with one more user, or none.
EngineContext *engine_db_context_acquire();
// Retires the slot's context and empties the slot.
void engine_db_context_retire();
// The handle of the module instance in use; 0 when none.
u64 engine_db_handle();
// True when no database module is in use, its version is unknown, or the
// module file reports a higher version.
bool engine_db_update_available();
// Loads and publishes the directory's database module when it is newer,
// handing the previous handle to it: 0 (also when nothing was newer), or
// the failing step's result.
u32 engine_db_reload(const char *module_dir, EngineApiCallback host);
