// Applying a settings record to the running program: the log level, the
// server (created, moved to a new port, resized) and the signing key.
#pragma once

#include "scache/settings.h"

// Exit status for unreadable or unacceptable settings.
constexpr int kScacheExitBadSettings = 65;

// A port in 1..65535 and at least one cache entry.
bool scache_settings_usable(const scache_settings *settings);
// Takes the record over as scache_cfg, freeing the previous one. A loglevel
// outside 0..4 writes event 0x1510007F and ends the process with status 65;
// a bind failure ends it with status 69.
void scache_settings_apply(scache_settings *settings);
