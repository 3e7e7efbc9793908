// The verdict caches of on-access scans: the mark cache (ah_cache) of
// objects found with advanced heuristics, and the clean-file cache sized by
// "plugins.fac.settings.clean_file_cache", whose entries are tagged with
// the scanning profile's generation.
#pragma once

#include <sys/stat.h>

#include "daemon/onaccess/file_cache.h"
#include "platform/types.h"

// Identity mode, while on-access scanning runs; none otherwise.
extern FileCache *ah_cache;

// On the current clean-file cache; without the observer, as on no cache.
FileCacheResult clean_file_cache_lookup(const struct stat *status, u32 tag);
void clean_file_cache_store(const FileCacheResult &result, u32 value);
void clean_file_cache_clear();

// The observer exists only where on-access scanning is offered.
void clean_file_cache_observer_create();
void clean_file_cache_observer_destroy();
