// Insert, search, resize and statistics of the scan-cache store.
#include "scache/cache.h"

#include <cstring>
#include <new>

#include "scache/logging.h"

namespace ScanCache {

Cache::Cache(u32 capacity) {
  if (capacity == 0) return;
  items_ = new (std::nothrow) CacheItem[capacity]();
  // Without a key index the array is given up too, so a non-null items_ means that lookups are
  // ready. Capacity_ is set last and stays 0 after any failure.
  if (items_ && !key_index_.Reset(items_, capacity)) {
    delete[] items_;
    items_ = nullptr;
  }
  if (!items_) return;
  eviction_index_.Reset(items_);
  capacity_ = capacity;
}

Cache::~Cache() { delete[] items_; }

CacheItem *Cache::Find(const u8 *key) {
  const u32 slot = key_index_.Find(key);
  return slot == KeyIndex::kNone ? nullptr : &items_[slot];
}

const CacheItem *Cache::NextVictim() const { return eviction_index_.First(); }

void Cache::IndexSlot(u32 slot) {
  key_index_.Insert(slot);
  eviction_index_.Insert(slot);
}

// Counts an item only if its build is the highest or the one just below. With highest_eb_ at 7, a
// 7 and a 6 are counted and a 5 is not.
void Cache::CountNew(u32 eb) {
  if (eb == highest_eb_)
    ++highest_eb_count_;
  else if (eb + 1 == highest_eb_)
    ++previous_eb_count_;
}

// Takes an item out of the count of its old build and enters it under the new one. The zero checks
// keep the unsigned counters from wrapping.
void Cache::MoveFreshCount(u32 old_eb, u32 new_eb) {
  if (old_eb != 0) {
    if (old_eb == highest_eb_) {
      if (highest_eb_count_ != 0) --highest_eb_count_;
    } else if (old_eb + 1 == highest_eb_) {
      if (previous_eb_count_ != 0) --previous_eb_count_;
    }
  }
  CountNew(new_eb);
}

// A known key is updated in its slot, a new key takes the next unused slot, and in a full store it
// takes over the slot of the first item in eviction order. Slots 0 to data_count_-1 are therefore
// always in use without gaps.
void Cache::Insert(const u8 *key, u32 eb, u8 flags, u16 extra) {
  const bool debug = logging.Enabled(kLogDebug);
  if (debug) logging.debug("Insert: %s %u %u %u", KeyHex(key).text, eb, flags, extra);
  ++insert_total_;

  // The highest build is raised before the item is counted, because CountNew and MoveFreshCount
  // compare against it.
  if (eb > highest_eb_) {
    previous_eb_count_ = highest_eb_count_;
    highest_eb_count_ = 0;
    highest_eb_ = eb;
  }

  if (CacheItem *item = Find(key)) {
    if (debug)
      logging.debug("Insert: Existing: %s %u %u %u %u <- %u %u %u", KeyHex(key).text, item->eb,
                    item->flags, item->extra, item->hits, eb, flags, extra);
    const u32 slot = static_cast<u32>(item - items_);
    // The eviction index orders slots by eb and hits, so the slot has to leave it before either
    // changes and is entered again afterwards.
    eviction_index_.Erase(slot);
    // A newer build replaces the verdict. An equal one merges into it: flags 0x01 and 0x02 become
    // 0x03, and an extra of 0 keeps the stored one. An older build changes nothing but the hit
    // count.
    if (eb > item->eb) {
      MoveFreshCount(item->eb, eb);
      ++insert_eb_update_;
      item->eb = eb;
      item->flags = flags;
      item->extra = extra;
    } else if (eb == item->eb) {
      item->flags |= flags;
      if (extra != 0) item->extra = extra;
    }
    ++item->hits;
    eviction_index_.Insert(slot);
    return;
  }

  ++insert_new_;
  CacheItem *slot;
  if (data_count_ < capacity_) {
    CountNew(eb);
    slot = &items_[data_count_++];
    if (debug) logging.debug("Insert: New data: %s %u %u %u", KeyHex(key).text, eb, flags, extra);
  } else {
    slot = eviction_index_.First();
    // A store without an item array has no victim, so the insert ends here, already included in
    // insert_total_ and insert_new_.
    if (!slot) return;
    const u32 victim = static_cast<u32>(slot - items_);
    // The indexes receive only a slot number, so the victim must leave both while its old key, eb
    // and hits are still in the slot.
    eviction_index_.Erase(victim);
    key_index_.Erase(victim);
    if (debug)
      logging.debug("Insert: Replacing: >> %s %u %u %u %u", KeyHex(slot->key).text, slot->eb,
                    slot->flags, slot->extra, slot->hits);
    // Data_count_ stays the same, as one item replaces another; only the build counts shift, and
    // the victim's eb is needed for that before it is overwritten.
    MoveFreshCount(slot->eb, eb);
    if (debug)
      logging.debug("Insert: Replacing: << %s %u %u %u", KeyHex(key).text, eb, flags, extra);
  }
  memcpy(slot->key, key, kKeySize);
  slot->eb = eb;
  slot->flags = flags;
  slot->extra = extra;
  slot->hits = 1;
  IndexSlot(static_cast<u32>(slot - items_));
}

// A hit changes the eviction order, so this is not a read-only call. The result points into the
// item array: a later Insert may reuse the slot, and a successful Resize frees it.
const CacheItem *Cache::Search(const u8 *key) {
  const bool debug = logging.Enabled(kLogDebug);
  if (debug) logging.debug("Search: %s", KeyHex(key).text);
  ++search_total_;

  CacheItem *item = Find(key);
  if (!item) {
    if (debug) logging.debug("Search failed: %s", KeyHex(key).text);
    return nullptr;
  }
  ++search_success_;
  // All five low bits must be set: 0x3F counts as full, 0x1E does not.
  if ((item->flags & 0x1F) == 0x1F) ++search_success_full_;
  if (item->eb == highest_eb_) ++search_success_highest_eb_;
  const u32 slot = static_cast<u32>(item - items_);
  eviction_index_.Erase(slot);
  ++item->hits;
  eviction_index_.Insert(slot);
  if (debug)
    logging.debug("Search succeeded: %s %u %u %u", KeyHex(key).text, item->eb, item->flags,
                  item->extra);
  return item;
}

void Cache::RebuildIndexes() {
  key_index_.Clear();
  eviction_index_.Clear();
  for (u32 i = 0; i < data_count_; ++i) IndexSlot(i);
}

bool Cache::Resize(u32 capacity) {
  if (capacity == capacity_) return true;

  CacheItem *fresh = capacity ? new (std::nothrow) CacheItem[capacity]() : nullptr;
  if (fresh && !key_index_.Reset(fresh, capacity)) {
    delete[] fresh;
    fresh = nullptr;
  }
  if (fresh) {
    // Shrinking keeps the lowest slot numbers regardless of eviction order: cutting 5 items to 2
    // keeps slots 0 and 1.
    u32 kept = data_count_ < capacity ? data_count_ : capacity;
    for (u32 i = 0; i < kept; ++i) {
      memcpy(fresh[i].key, items_[i].key, kKeySize);
      fresh[i].eb = items_[i].eb;
      fresh[i].hits = items_[i].hits;
      fresh[i].extra = items_[i].extra;
      fresh[i].flags = items_[i].flags;
    }
    // The old array can go only now, after the kept items have been copied out of it.
    delete[] items_;
    items_ = fresh;
    eviction_index_.Reset(items_);
    data_count_ = kept;
    capacity_ = capacity;
    // The item with the highest build may have been cut off, so the value is found again below.
    highest_eb_ = 0;
  } else {
    logging.error("Failed to resize from %u to %u", capacity_, capacity);
  }

  // This also runs after a failed allocation, entering the old items again.
  RebuildIndexes();
  for (u32 i = 0; i < data_count_; ++i)
    if (items_[i].eb > highest_eb_) highest_eb_ = items_[i].eb;
  highest_eb_count_ = 0;
  previous_eb_count_ = 0;
  // Needs the final highest_eb_, hence a second pass. Builds 5, 7 and 6 give a highest of 7 and
  // one item in each count, so FreshCount is 2.
  for (u32 i = 0; i < data_count_; ++i) CountNew(items_[i].eb);
  return fresh != nullptr;
}

void Cache::Statistics(bool clear) {
  logging.info(
      "CacheStats: insert_total=%u, insert_ccf_update=%u, insert_eb_update=%u, insert_new=%u, "
      "search_total=%u, search_success=%u, search_success_full=%u, "
      "search_success_highest_eb=%u, data_count=%u, highest_eb=%u, fresh_data_cnt=%u",
      insert_total_, insert_ccf_update_, insert_eb_update_, insert_new_, search_total_,
      search_success_, search_success_full_, search_success_highest_eb_, data_count_, highest_eb_,
      FreshCount());
  logging.FlushAll();
  // The line is logged before the counters restart, so it covers the period just ended.
  // Data_count_ and the build counts describe stored items and are kept.
  if (!clear) return;
  insert_total_ = insert_ccf_update_ = insert_eb_update_ = insert_new_ = 0;
  search_total_ = search_success_ = search_success_full_ = search_success_highest_eb_ = 0;
}

}  // namespace ScanCache
