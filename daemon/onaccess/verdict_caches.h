// The verdict caches of on-access scans, keyed by one stat of the object:
// the mark cache (ah_cache) of objects found with advanced heuristics, and
// the clean-file cache, whose entries belong to one profile generation.
#pragma once

#include <sys/stat.h>

#include "platform/types.h"

struct FileCache;
extern FileCache *ah_cache;

// The value stored for the object, 0 when none.
int file_cache_lookup(FileCache *cache, const struct stat *status, int flags);
void file_cache_store(FileCache *cache, const struct stat *status, int value);

// The clean-file entry of one lookup: the key a later store uses.
struct CleanFileCacheEntry {
  struct stat status;
  i32 generation;
};

// 1 clean, 2 clean unless advanced heuristics are asked for, else 0; entry
// is filled for a later clean_file_cache_store.
int clean_file_cache_lookup(const struct stat *status, i32 generation, CleanFileCacheEntry *entry);
void clean_file_cache_store(const CleanFileCacheEntry *entry, int value);
