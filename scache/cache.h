// The scan-cache store: a fixed-capacity array of verdicts keyed by content
// digest, with a key index for lookup and an eviction index ordered by
// (detection-data build, hits). Both indexes are allocated with the array or
// live inside the slots, so searches and inserts allocate nothing.
#pragma once

#include "platform/types.h"
#include "scache/cache_item.h"
#include "scache/eviction_index.h"
#include "scache/key_index.h"

namespace ScanCache {

class Cache {
 public:
  // A capacity of 0, or one that cannot be allocated, gives a store without
  // an item array (HasItems false) that stores nothing.
  explicit Cache(u32 capacity);
  ~Cache();
  Cache(const Cache &) = delete;
  Cache &operator=(const Cache &) = delete;

  bool HasItems() const { return items_ != nullptr; }

  void Insert(const u8 *key, u32 eb, u8 flags, u16 extra);
  // The stored item or none; a hit counts and moves the item in the
  // eviction order.
  const CacheItem *Search(const u8 *key);
  // Readies the lookups of keys about to be searched; changes nothing.
  void Prefetch(const u8 *const keys[], size_t count) const { key_index_.Prefetch(keys, count); }
  // False only when the new array could not be had (0 is never accepted);
  // the store then keeps its old capacity.
  bool Resize(u32 capacity);

  // Writes the store's statistics line and flushes the log; with clear the
  // eight request counters restart from 0.
  void Statistics(bool clear);
  u32 FreshCount() const { return highest_eb_count_ + previous_eb_count_; }

  void DumpItems() const;
  bool Save(const char *path) const;
  // Replaces the contents with the items of a save file.
  bool Load(const char *path);

  u32 capacity() const { return capacity_; }
  u32 data_count() const { return data_count_; }
  u32 highest_eb() const { return highest_eb_; }
  u32 highest_eb_count() const { return highest_eb_count_; }
  u32 previous_eb_count() const { return previous_eb_count_; }
  u32 insert_total() const { return insert_total_; }
  u32 insert_ccf_update() const { return insert_ccf_update_; }
  u32 insert_eb_update() const { return insert_eb_update_; }
  u32 insert_new() const { return insert_new_; }
  u32 search_total() const { return search_total_; }
  u32 search_success() const { return search_success_; }
  u32 search_success_full() const { return search_success_full_; }
  u32 search_success_highest_eb() const { return search_success_highest_eb_; }
  // Slot i, 0 <= i < data_count.
  const CacheItem &item(u32 i) const { return items_[i]; }
  // The next victim, none when the store is empty.
  const CacheItem *NextVictim() const;

 private:
  CacheItem *Find(const u8 *key);
  void MoveFreshCount(u32 old_eb, u32 new_eb);
  void CountNew(u32 eb);
  // Enters a slot into both indexes.
  void IndexSlot(u32 slot);
  // Empties both indexes and enters slots 0 .. data_count-1 again.
  void RebuildIndexes();
  void Clear();

  CacheItem *items_ = nullptr;
  u32 capacity_ = 0;
  u32 data_count_ = 0;
  KeyIndex key_index_;
  EvictionIndex eviction_index_;
  u32 highest_eb_ = 0;
  u32 highest_eb_count_ = 0;
  u32 previous_eb_count_ = 0;
  u32 insert_total_ = 0;
  u32 insert_ccf_update_ = 0;
  u32 insert_eb_update_ = 0;
  u32 insert_new_ = 0;
  u32 search_total_ = 0;
  u32 search_success_ = 0;
  u32 search_success_full_ = 0;
  u32 search_success_highest_eb_ = 0;
};

}  // namespace ScanCache
