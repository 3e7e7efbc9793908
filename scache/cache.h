// The scan-cache store: a fixed-capacity array of verdicts keyed by content
// digest, with a key index for lookup and an eviction index ordered by
// (detection-data build, hits). Both index nodes live inside the slots, so
// searches and inserts allocate nothing.
#pragma once

#include <boost/intrusive/set.hpp>

#include "platform/types.h"

namespace ScanCache {

constexpr size_t kKeySize = 20;

using IndexHook =
    boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>,
                                      boost::intrusive::optimize_size<true>>;

struct CacheItem {
  u8 key[kKeySize];
  u32 eb;  // detection-data build number, host order
  u32 hits;
  u16 extra;  // client value, kept and returned byte for byte
  u8 flags;
  IndexHook key_node;
  IndexHook eviction_node;
};

struct KeyLess {
  bool operator()(const CacheItem &a, const CacheItem &b) const;
};

struct EvictionLess {
  bool operator()(const CacheItem &a, const CacheItem &b) const {
    return a.eb != b.eb ? a.eb < b.eb : a.hits < b.hits;
  }
};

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
  using KeyIndex = boost::intrusive::set<
      CacheItem, boost::intrusive::member_hook<CacheItem, IndexHook, &CacheItem::key_node>,
      boost::intrusive::compare<KeyLess>, boost::intrusive::constant_time_size<false>>;
  using EvictionIndex = boost::intrusive::multiset<
      CacheItem, boost::intrusive::member_hook<CacheItem, IndexHook, &CacheItem::eviction_node>,
      boost::intrusive::compare<EvictionLess>, boost::intrusive::constant_time_size<false>>;

  CacheItem *Find(const u8 *key);
  void MoveFreshCount(u32 old_eb, u32 new_eb);
  void CountNew(u32 eb);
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
