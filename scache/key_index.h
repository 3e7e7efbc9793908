// The scan-cache store's key index: an open-addressing hash table of slot
// numbers into the item array, probed linearly and kept at most half full,
// so a search touches one table line and, on a match, its item. Keys are
// digests that clients choose, so the hash is keyed with a random seed per
// table: nobody outside can line keys up on one probe chain.
#pragma once

#include "platform/types.h"
#include "scache/cache_item.h"

namespace ScanCache {

class KeyIndex {
 public:
  static constexpr u32 kNone = 0xFFFFFFFFu;

  KeyIndex() = default;
  ~KeyIndex();
  KeyIndex(const KeyIndex &) = delete;
  KeyIndex &operator=(const KeyIndex &) = delete;

  // An empty index for up to capacity slots of items; false, with the index
  // as it was, when the new table cannot be allocated.
  bool Reset(const CacheItem *items, u32 capacity);
  // The slot holding key, or kNone.
  u32 Find(const u8 *key) const;
  // Starts loading the table lines of the keys' home positions, then the
  // items those lines name for them, so that the lookups of a batch miss
  // the cache side by side rather than one after another.
  void Prefetch(const u8 *const keys[], size_t count) const;
  // Enters a slot whose key is not in the index yet.
  void Insert(u32 slot);
  // Removes a slot that is in the index.
  void Erase(u32 slot);
  void Clear();

 private:
  // slot + 1, 0 when empty; tag is the low half of the key's hash, so an
  // entry's home position is known without reading its item.
  struct Entry {
    u32 tag;
    u32 slot_plus_one;
  };

  u64 Hash(const u8 *key) const;

  Entry *table_ = nullptr;
  u32 mask_ = 0;
  const CacheItem *items_ = nullptr;
  u64 seed_[3] = {};
};

}  // namespace ScanCache
