// Interim verdict caches: they answer as if nothing were cached and keep
// nothing, so every on-access request is scanned.
#include "daemon/onaccess/verdict_caches.h"

FileCache *ah_cache = nullptr;

int file_cache_lookup(FileCache *, const struct stat *, int) { return 0; }
void file_cache_store(FileCache *, const struct stat *, int) {}

int clean_file_cache_lookup(const struct stat *status, i32 generation, CleanFileCacheEntry *entry) {
  entry->status = *status;
  entry->generation = generation;
  return 0;
}
void clean_file_cache_store(const CleanFileCacheEntry *, int) {}
