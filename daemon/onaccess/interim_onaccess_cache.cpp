// Interim on-access cache: every on-access request is scanned, so there is
// nothing to build or free.
#include "daemon/onaccess/onaccess_cache.h"

bool ah_cache_create(u32) { return true; }
void ah_cache_free() {}
