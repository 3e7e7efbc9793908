// The engine operations the update client asks about module files, served
// by the engine host: each engine is a loader image loaded from a module
// directory. The daemon fills the update client's slot at start-up.
#pragma once

#include "update/client/module_engine.h"

// The operations through the engine host.
const UpdateEngineOps *update_engine_ops();
// Fills the update client's slot with them.
void update_engine_ops_install();
