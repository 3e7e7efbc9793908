// The on-access cache the scanner keeps while on-access scanning is on.
#pragma once

#include "platform/types.h"

// Creates the on-access cache of entries entries: false when it cannot.
bool ah_cache_create(u32 entries);
// Frees the on-access cache; nothing when there is none.
void ah_cache_free();
