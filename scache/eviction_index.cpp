// Grouped eviction order of the scan-cache store (see eviction_index.h).
#include "scache/eviction_index.h"

namespace ScanCache {

// With normal_link hooks, clear() does not touch the items, whose links stay stale until Insert
// sets them again.
void EvictionIndex::Reset(CacheItem *items) {
  groups_.clear();
  items_ = items;
}

// eb and hits must be final before this call; to change them, erase the slot first and insert it
// again.
void EvictionIndex::Insert(u32 slot) {
  CacheItem &item = items_[slot];
  Groups::insert_commit_data commit;
  const auto found = groups_.insert_unique_check(item, commit);
  if (found.second) {
    item.tie_prev = item.tie_next = slot;
    item.heads_group = true;
    groups_.insert_unique_commit(item, commit);
    return;
  }
  // Last of its group: just before the head in the ring.
  CacheItem &head = *found.first;
  // For a ring 1, 4 with head 1, adding 7 makes it 1, 4, 7, and the head's tie_prev becomes 7.
  const u32 last = head.tie_prev;
  item.tie_next = SlotOf(head);
  item.tie_prev = last;
  item.heads_group = false;
  items_[last].tie_next = slot;
  head.tie_prev = slot;
}

void EvictionIndex::Erase(u32 slot) {
  CacheItem &item = items_[slot];
  if (item.tie_next == slot) {
    groups_.erase(groups_.iterator_to(item));
    item.heads_group = false;
    return;
  }
  items_[item.tie_prev].tie_next = item.tie_next;
  items_[item.tie_next].tie_prev = item.tie_prev;
  if (item.heads_group) {
    CacheItem &next = items_[item.tie_next];
    // The next item has equal (eb, hits), so it can take over the tree node without a new search.
    groups_.replace_node(groups_.iterator_to(item), next);
    next.heads_group = true;
    item.heads_group = false;
  }
}

CacheItem *EvictionIndex::First() { return groups_.empty() ? nullptr : &*groups_.begin(); }

const CacheItem *EvictionIndex::First() const {
  return groups_.empty() ? nullptr : &*groups_.begin();
}

}  // namespace ScanCache
