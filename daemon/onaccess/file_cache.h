// A bounded, thread-safe verdict cache: one small value per file, keyed by
// the file's device and inode and a caller's tag, checked against the
// file's change times and evicted least recently used first. Fixed memory:
// nothing is allocated after creation.
#pragma once

#include <sys/stat.h>

#include "platform/types.h"

struct FileCache;

// A lookup's answer and a store's input.
struct FileCacheResult {
  u64 inode;
  u64 device;
  u32 tag;
  u32 value;  // the cached verdict, 0 when none
  u8 valid;   // the file's times allow its verdict to be kept
  i64 mtime;  // the file's times at the lookup, seconds
  i64 ctime;
};

// Exact mode: an entry holds while the file's times are those stored, and
// a file changed within the current second is not kept. Identity mode: an
// entry holds whatever the file's times.
enum class FileCacheMode { kExact, kIdentity };

// None for capacity 0 or without memory.
FileCache *file_cache_create(u32 capacity, FileCacheMode mode);
void file_cache_destroy(FileCache *cache);
// Empties the cache (none: nothing).
void file_cache_clear(FileCache *cache);
// The entry of (device, inode, tag) of status; without a cache the key
// with value 0 and valid 0.
FileCacheResult file_cache_lookup(FileCache *cache, const struct stat *status, u32 tag);
// Keeps value for the result's key; 0, or times that do not allow caching,
// remove what was kept.
void file_cache_store(FileCache *cache, const FileCacheResult &result, u32 value);
// Every used entry, most recently used first, valid 0. Takes no lock: the
// caller keeps other threads off the cache meanwhile.
void file_cache_for_each(FileCache *cache, void *arg,
                         void (*callback)(void *arg, const FileCacheResult &entry));
u32 file_cache_bucket_count(const FileCache *cache);

// The clock of exact mode (Unix seconds; false when it cannot be read).
extern bool (*file_cache_clock)(i64 *now);
