// One slot of the scan-cache store: a verdict keyed by content digest, with
// the links that place it in the eviction order.
#pragma once

#include <boost/intrusive/set_hook.hpp>

#include "platform/types.h"

namespace ScanCache {

constexpr size_t kKeySize = 20;

using GroupHook =
    boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>,
                                      boost::intrusive::optimize_size<true>>;

struct CacheItem {
  u8 key[kKeySize];
  u32 eb;  // detection-data build number, host order
  u32 hits;
  u16 extra;  // client value, kept and returned byte for byte
  u8 flags;
  // Eviction links: the items of equal (eb, hits) form a ring in the order
  // they entered it; the earliest of them stands for the ring in the
  // ordered index of groups.
  bool heads_group;
  u32 tie_prev;
  u32 tie_next;
  GroupHook group_node;
};

}  // namespace ScanCache
