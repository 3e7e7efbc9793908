// The scan-cache store's eviction order: items ordered by (eb, hits), both
// ascending, and among equal ones by when they entered. Equal items share a
// group, a ring of slot numbers in entry order; only the groups sit in an
// ordered tree. Moving an item to its next hit count therefore costs a ring
// unlink and a search among the few distinct (eb, hits) values instead of a
// search among all items.
#pragma once

#include <boost/intrusive/set.hpp>

#include "scache/cache_item.h"

namespace ScanCache {

class EvictionIndex {
 public:
  // Empty, over the given item array.
  void Reset(CacheItem *items);
  // Enters a slot behind every item that compares equal to it.
  void Insert(u32 slot);
  // Removes a slot that is in the index.
  void Erase(u32 slot);
  // The next victim: the earliest entered of the smallest (eb, hits); none
  // when the index is empty.
  CacheItem *First();
  const CacheItem *First() const;
  bool empty() const { return groups_.empty(); }
  void Clear() { groups_.clear(); }

 private:
  struct GroupLess {
    bool operator()(const CacheItem &a, const CacheItem &b) const {
      return a.eb != b.eb ? a.eb < b.eb : a.hits < b.hits;
    }
  };
  using Groups = boost::intrusive::set<
      CacheItem, boost::intrusive::member_hook<CacheItem, GroupHook, &CacheItem::group_node>,
      boost::intrusive::compare<GroupLess>, boost::intrusive::constant_time_size<false>>;

  u32 SlotOf(const CacheItem &item) const { return static_cast<u32>(&item - items_); }

  Groups groups_;
  CacheItem *items_ = nullptr;
};

}  // namespace ScanCache
