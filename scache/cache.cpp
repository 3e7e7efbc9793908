// Insert, search, resize and statistics of the scan-cache store.
#include "scache/cache.h"

#include <cstring>
#include <new>

#include "scache/logging.h"

namespace ScanCache {

namespace {

inline u64 load_be64(const u8 *p) {
  u64 v;
  memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

// memcmp order of the 20 key bytes; the first eight decide almost always.
inline int compare_keys(const u8 *a, const u8 *b) {
  u64 x = load_be64(a), y = load_be64(b);
  if (x != y) return x < y ? -1 : 1;
  return memcmp(a + 8, b + 8, kKeySize - 8);
}

struct RawKeyLess {
  bool operator()(const u8 *key, const CacheItem &item) const {
    return compare_keys(key, item.key) < 0;
  }
  bool operator()(const CacheItem &item, const u8 *key) const {
    return compare_keys(item.key, key) < 0;
  }
};

}  // namespace

bool KeyLess::operator()(const CacheItem &a, const CacheItem &b) const {
  return compare_keys(a.key, b.key) < 0;
}

Cache::Cache(u32 capacity) {
  if (capacity == 0) return;
  items_ = new (std::nothrow) CacheItem[capacity]();
  if (items_) capacity_ = capacity;
}

Cache::~Cache() {
  key_index_.clear();
  eviction_index_.clear();
  delete[] items_;
}

CacheItem *Cache::Find(const u8 *key) {
  auto it = key_index_.find(key, RawKeyLess());
  return it == key_index_.end() ? nullptr : &*it;
}

const CacheItem *Cache::NextVictim() const {
  return eviction_index_.empty() ? nullptr : &*eviction_index_.begin();
}

void Cache::CountNew(u32 eb) {
  if (eb == highest_eb_)
    ++highest_eb_count_;
  else if (eb + 1 == highest_eb_)
    ++previous_eb_count_;
}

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

void Cache::Insert(const u8 *key, u32 eb, u8 flags, u16 extra) {
  const bool debug = logging.Enabled(kLogDebug);
  if (debug) logging.debug("Insert: %s %u %u %u", KeyHex(key).text, eb, flags, extra);
  ++insert_total_;

  if (eb > highest_eb_) {
    previous_eb_count_ = highest_eb_count_;
    highest_eb_count_ = 0;
    highest_eb_ = eb;
  }

  if (CacheItem *item = Find(key)) {
    if (debug)
      logging.debug("Insert: Existing: %s %u %u %u %u <- %u %u %u", KeyHex(key).text, item->eb,
                    item->flags, item->extra, item->hits, eb, flags, extra);
    eviction_index_.erase(eviction_index_.iterator_to(*item));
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
    eviction_index_.insert(*item);
    return;
  }

  ++insert_new_;
  CacheItem *slot;
  if (data_count_ < capacity_) {
    CountNew(eb);
    slot = &items_[data_count_++];
    if (debug) logging.debug("Insert: New data: %s %u %u %u", KeyHex(key).text, eb, flags, extra);
  } else {
    if (eviction_index_.empty()) return;
    slot = &*eviction_index_.begin();
    eviction_index_.erase(eviction_index_.begin());
    key_index_.erase(key_index_.iterator_to(*slot));
    if (debug)
      logging.debug("Insert: Replacing: >> %s %u %u %u %u", KeyHex(slot->key).text, slot->eb,
                    slot->flags, slot->extra, slot->hits);
    MoveFreshCount(slot->eb, eb);
    if (debug)
      logging.debug("Insert: Replacing: << %s %u %u %u", KeyHex(key).text, eb, flags, extra);
  }
  memcpy(slot->key, key, kKeySize);
  slot->eb = eb;
  slot->flags = flags;
  slot->extra = extra;
  slot->hits = 1;
  key_index_.insert_unique(*slot);
  eviction_index_.insert(*slot);
}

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
  if ((item->flags & 0x1F) == 0x1F) ++search_success_full_;
  if (item->eb == highest_eb_) ++search_success_highest_eb_;
  eviction_index_.erase(eviction_index_.iterator_to(*item));
  ++item->hits;
  eviction_index_.insert(*item);
  if (debug)
    logging.debug("Search succeeded: %s %u %u %u", KeyHex(key).text, item->eb, item->flags,
                  item->extra);
  return item;
}

void Cache::RebuildIndexes() {
  key_index_.clear();
  eviction_index_.clear();
  for (u32 i = 0; i < data_count_; ++i) {
    key_index_.insert_unique(items_[i]);
    eviction_index_.insert(items_[i]);
  }
}

bool Cache::Resize(u32 capacity) {
  if (capacity == capacity_) return true;
  key_index_.clear();
  eviction_index_.clear();

  CacheItem *fresh = capacity ? new (std::nothrow) CacheItem[capacity]() : nullptr;
  if (fresh) {
    u32 kept = data_count_ < capacity ? data_count_ : capacity;
    for (u32 i = 0; i < kept; ++i) {
      memcpy(fresh[i].key, items_[i].key, kKeySize);
      fresh[i].eb = items_[i].eb;
      fresh[i].hits = items_[i].hits;
      fresh[i].extra = items_[i].extra;
      fresh[i].flags = items_[i].flags;
    }
    delete[] items_;
    items_ = fresh;
    data_count_ = kept;
    capacity_ = capacity;
    highest_eb_ = 0;
  } else {
    logging.error("Failed to resize from %u to %u", capacity_, capacity);
  }

  RebuildIndexes();
  for (u32 i = 0; i < data_count_; ++i)
    if (items_[i].eb > highest_eb_) highest_eb_ = items_[i].eb;
  highest_eb_count_ = 0;
  previous_eb_count_ = 0;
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
  if (!clear) return;
  insert_total_ = insert_ccf_update_ = insert_eb_update_ = insert_new_ = 0;
  search_total_ = search_success_ = search_success_full_ = search_success_highest_eb_ = 0;
}

}  // namespace ScanCache
