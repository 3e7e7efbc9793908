// Control of a running detection-module update, and what the engine knows
// of the last one.
#pragma once

#include "platform/types.h"

// Asks the scanner engine to stop the update run in progress; nothing
// when no scanner engine exists.
void cancel_update();

// The time (seconds since the epoch) of the scanner engine's last
// successful module update; 0 without an engine.
u64 upd_engine_last_update_time();
