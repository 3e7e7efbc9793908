// The verdict cache: an entry array threaded on a free list, hash chains and
// a recency list, all under one mutex.
#include "daemon/onaccess/file_cache.h"

#include <pthread.h>

#include <cstdlib>
#include <ctime>
#include <new>

namespace {

// Keeps one value per inode, device and tag in a fixed array. Between calls an entry is either on
// the free list, or in one hash chain and the recency list at once. A lookup copies the file's key
// and times, moves a hit to the newest end and frees an entry whose times differ; the caller hands
// that result to a store, which keeps, replaces or removes the value. With no free entry left, a
// store gives up the oldest one. Lookup, store, clear and destroy change the lists under the
// mutex; the walk over the entries takes no lock.
struct FileCacheEntry {
  u32 tag;
  u64 device;
  u64 inode;
  i64 mtime;
  i64 ctime;
  u32 value;
  FileCacheEntry *chain_prev;
  // Also links the free list, so an entry can be in a chain or free, but not both.
  FileCacheEntry *chain_next;
  FileCacheEntry *recent_prev;
  FileCacheEntry *recent_next;
};

constexpr u64 kDeviceFactor = 406981;
constexpr u64 kTagFactor = 15485867;

bool system_clock(i64 *now) {
  // Wall-clock time, because it is compared with file times.
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  *now = ts.tv_sec;
  return true;
}

// The pthread calls return their error; going on without the lock could corrupt the lists, so the
// process ends instead.
void check(int rc) {
  if (rc != 0) abort();
}

}  // namespace

bool (*file_cache_clock)(i64 *now) = system_clock;

struct FileCache {
  FileCacheEntry *entries = nullptr;
  u32 capacity = 0;
  FileCacheEntry **buckets = nullptr;
  u32 bucket_count = 0;
  FileCacheEntry *free_list = nullptr;
  FileCacheEntry *oldest = nullptr;
  FileCacheEntry *newest = nullptr;
  pthread_mutex_t mutex;
  FileCacheMode mode;

  bool SameStamp(i64 stored, i64 current) const {
    return mode == FileCacheMode::kIdentity || stored == current;
  }
  // The times count whole seconds, so a second change within the same second would not show. With
  // ctime 100 the file can be kept from 101 on, not at 100. An unreadable clock means not kept.
  bool Valid(i64 ctime, i64 mtime) const {
    if (mode == FileCacheMode::kIdentity) return true;
    i64 now;
    return file_cache_clock(&now) && now > ctime && now > mtime;
  }
  FileCacheEntry **Bucket(u64 inode, u64 device, u32 tag) {
    // The tag is widened with its sign, so 0xFFFFFFFF enters the sum as -1. The sum may wrap,
    // which does no harm to a hash.
    const u64 tag64 = static_cast<u64>(static_cast<i64>(static_cast<i32>(tag)));
    const u64 h = inode + device * kDeviceFactor + tag64 * kTagFactor;
    return &buckets[h % bucket_count];
  }
  FileCacheEntry *Find(FileCacheEntry **bucket, u64 inode, u64 device, u32 tag) {
    for (FileCacheEntry *e = *bucket; e; e = e->chain_next)
      if (e->inode == inode && e->device == device && e->tag == tag) return e;
    return nullptr;
  }
  // A missing neighbour means the entry is at that end, so oldest or newest is moved instead. Both
  // lists' callers must hold the mutex.
  void UnlinkRecent(FileCacheEntry *e) {
    (e->recent_prev ? e->recent_prev->recent_next : oldest) = e->recent_next;
    (e->recent_next ? e->recent_next->recent_prev : newest) = e->recent_prev;
    e->recent_prev = e->recent_next = nullptr;
  }
  void AppendRecent(FileCacheEntry *e) {
    e->recent_prev = newest;
    e->recent_next = nullptr;
    (newest ? newest->recent_next : oldest) = e;
    newest = e;
  }
  // Out of its chain and the recency list, onto the front of the free list.
  void Free(FileCacheEntry **bucket, FileCacheEntry *e) {
    (e->chain_prev ? e->chain_prev->chain_next : *bucket) = e->chain_next;
    if (e->chain_next) e->chain_next->chain_prev = e->chain_prev;
    // The chain links are reused for the free list just below, so the entry has to be out of its
    // chain before that.
    UnlinkRecent(e);
    e->chain_prev = nullptr;
    e->chain_next = free_list;
    free_list = e;
  }
  void Clear() {
    // Threads the whole array onto the free list in index order, whatever state it was in; this
    // also sets up a new cache.
    for (u32 i = 0; i < capacity; ++i) {
      FileCacheEntry &e = entries[i];
      e.tag = 0xFFFFFFFF;
      e.device = e.inode = ~u64{0};
      e.value = 0;
      e.chain_prev = nullptr;
      e.chain_next = i + 1 < capacity ? &entries[i + 1] : nullptr;
      e.recent_prev = e.recent_next = nullptr;
    }
    free_list = capacity ? &entries[0] : nullptr;
    oldest = newest = nullptr;
    for (u32 i = 0; i < bucket_count; ++i) buckets[i] = nullptr;
  }
};

FileCache *file_cache_create(u32 capacity, FileCacheMode mode) {
  if (capacity == 0) return nullptr;
  auto *cache = new (std::nothrow) FileCache;
  if (!cache) return nullptr;
  cache->mode = mode;
  cache->capacity = capacity;
  // About five entries per chain when full, and at least one bucket so the modulo never divides by
  // 0: capacity 10 gives 3, capacity 4 gives 1.
  cache->bucket_count = capacity / 5 + 1;
  cache->entries = static_cast<FileCacheEntry *>(calloc(capacity, sizeof(FileCacheEntry)));
  cache->buckets = static_cast<FileCacheEntry **>(calloc(cache->bucket_count, sizeof(void *)));
  if (!cache->entries || !cache->buckets) {
    free(cache->entries);
    free(cache->buckets);
    delete cache;
    return nullptr;
  }
  check(pthread_mutex_init(&cache->mutex, nullptr));
  cache->Clear();
  return cache;
}

void file_cache_destroy(FileCache *cache) {
  if (!cache) return;
  // Other threads must be done with the cache before this call, since the mutex and the cache
  // itself are gone at its end.
  check(pthread_mutex_lock(&cache->mutex));
  cache->capacity = cache->bucket_count = 0;
  free(cache->entries);
  free(cache->buckets);
  cache->entries = nullptr;
  cache->buckets = nullptr;
  check(pthread_mutex_unlock(&cache->mutex));
  check(pthread_mutex_destroy(&cache->mutex));
  delete cache;
}

void file_cache_clear(FileCache *cache) {
  if (!cache) return;
  check(pthread_mutex_lock(&cache->mutex));
  cache->Clear();
  check(pthread_mutex_unlock(&cache->mutex));
}

FileCacheResult file_cache_lookup(FileCache *cache, const struct stat *status, u32 tag) {
  FileCacheResult result{};
  result.inode = status->st_ino;
  result.device = status->st_dev;
  result.tag = tag;
  if (!cache) return result;
  check(pthread_mutex_lock(&cache->mutex));
  FileCacheEntry **bucket = cache->Bucket(result.inode, result.device, tag);
  if (FileCacheEntry *e = cache->Find(bucket, result.inode, result.device, tag)) {
    if (cache->SameStamp(e->mtime, status->st_mtime) &&
        cache->SameStamp(e->ctime, status->st_ctime)) {
      // The newest entry is already in place, so repeated hits on one file skip the relinking.
      if (e != cache->newest) {
        cache->UnlinkRecent(e);
        cache->AppendRecent(e);
      }
      result.value = e->value;
    } else {
      // The file has changed since the value was stored, so the entry is dropped and the value
      // stays 0.
      cache->Free(bucket, e);
    }
  }
  check(pthread_mutex_unlock(&cache->mutex));
  result.mtime = status->st_mtime;
  result.ctime = status->st_ctime;
  // Needs no lock, as the mode does not change after creation.
  result.valid = cache->Valid(result.ctime, result.mtime) ? 1 : 0;
  return result;
}

void file_cache_store(FileCache *cache, const FileCacheResult &result, u32 value) {
  if (!cache) return;
  // Nothing would change: the times forbid keeping a new value, and the one already known is the
  // same. An existing entry stays, and the lock is not taken.
  if (!result.valid && value == result.value) return;
  check(pthread_mutex_lock(&cache->mutex));
  FileCacheEntry **bucket = cache->Bucket(result.inode, result.device, result.tag);
  if (FileCacheEntry *e = cache->Find(bucket, result.inode, result.device, result.tag)) {
    // An identical entry keeps its place in the recency list; only lookups and new entries move to
    // the newest end.
    if (e->value == value && cache->SameStamp(e->mtime, result.mtime) &&
        cache->SameStamp(e->ctime, result.ctime)) {
      check(pthread_mutex_unlock(&cache->mutex));
      return;
    }
    cache->Free(bucket, e);
  }
  // The old entry is already gone here, so a 0 or a file changed just now ends up with no entry.
  if (value == 0 || !result.valid) {
    check(pthread_mutex_unlock(&cache->mutex));
    return;
  }
  if (!cache->free_list) {
    // There is an oldest entry because the capacity is at least 1 and none is free. Its bucket is
    // computed from its own key and may be the same as the new one, so the chain head is read only
    // afterwards.
    FileCacheEntry *victim = cache->oldest;
    cache->Free(cache->Bucket(victim->inode, victim->device, victim->tag), victim);
  }
  FileCacheEntry *e = cache->free_list;
  cache->free_list = e->chain_next;
  e->tag = result.tag;
  e->device = result.device;
  e->inode = result.inode;
  e->mtime = result.mtime;
  e->ctime = result.ctime;
  e->value = value;
  e->chain_prev = nullptr;
  e->chain_next = *bucket;
  if (*bucket) (*bucket)->chain_prev = e;
  *bucket = e;
  cache->AppendRecent(e);
  check(pthread_mutex_unlock(&cache->mutex));
}

void file_cache_for_each(FileCache *cache, void *arg,
                         void (*callback)(void *arg, const FileCacheResult &entry)) {
  if (!cache) return;
  // The next link is read after the callback returns, so the callback must not change the cache.
  for (FileCacheEntry *e = cache->newest; e; e = e->recent_prev) {
    FileCacheResult entry{e->inode, e->device, e->tag, e->value, 0, e->mtime, e->ctime};
    callback(arg, entry);
  }
}

u32 file_cache_bucket_count(const FileCache *cache) { return cache ? cache->bucket_count : 0; }
