/*
 * Tests the in-memory behaviour of the store: inserting, searching, evicting, counting, resizing
 * and logging. Most tests run a table of small cases, each on a new store, and compare the visible
 * state after a few calls. One long random run is checked against a simple model, which covers
 * mixtures of calls that the tables do not. Inserts and searches both add hits and renew an item's
 * place in the eviction order, so the order of calls matters in these tests.
 */
#include "scache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "scache/test_support.h"

namespace ScanCache {
namespace {

using testing_support::CaptureLog;
using testing_support::Key;
using testing_support::MakeKey;
using testing_support::Peek;

// The tables fill this by position: eb, flags, extra.
struct Value {
  u32 eb;
  u8 flags;
  u16 extra;
};

void Insert(Cache &cache, u32 n, Value v) {
  cache.Insert(MakeKey(n).bytes, v.eb, v.flags, v.extra);
}

TEST(CacheTest, InsertOfAPresentKey) {
  const struct {
    const char *name;
    Value first, second;
    Value want;
    u32 eb_updates;
  } cases[] = {
      {"higher eb replaces all", {5, 0x03, 0x1111}, {6, 0x04, 0x2222}, {6, 0x04, 0x2222}, 1},
      {"higher eb with extra 0", {5, 0x03, 0x1111}, {6, 0x00, 0}, {6, 0x00, 0}, 1},
      {"equal eb merges flags", {5, 0x03, 0x1111}, {5, 0x04, 0x2222}, {5, 0x07, 0x2222}, 0},
      {"equal eb keeps extra on 0", {5, 0x03, 0x1111}, {5, 0x10, 0}, {5, 0x13, 0x1111}, 0},
      {"lower eb changes nothing", {5, 0x03, 0x1111}, {4, 0x1F, 0x2222}, {5, 0x03, 0x1111}, 0},
  };
  // The flags show which rule applied. With equal eb they are merged, 0x03 | 0x04 = 0x07, while a
  // higher eb replaces 0x03 with 0x04. An extra of 0 leaves the old value only when eb is equal.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(4);
    Insert(cache, 1, c.first);
    Insert(cache, 1, c.second);
    const CacheItem *item = Peek(cache, MakeKey(1));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->eb, c.want.eb);
    EXPECT_EQ(item->flags, c.want.flags);
    EXPECT_EQ(item->extra, c.want.extra);
    // A new item starts with one hit and the second insert adds another, even when its lower eb
    // changes nothing else.
    EXPECT_EQ(item->hits, 2u);
    EXPECT_EQ(cache.data_count(), 1u);
    EXPECT_EQ(cache.insert_total(), 2u);
    EXPECT_EQ(cache.insert_new(), 1u);
    // Only a higher eb counts as an update; merging flags at an equal eb does not.
    EXPECT_EQ(cache.insert_eb_update(), c.eb_updates);
    EXPECT_EQ(cache.insert_ccf_update(), 0u);
  }
}

// Each scenario fills a store of capacity 3 with keys 1..3, then touches
// keys by searching; the victims are the keys evicted by the new keys 10, 11.
TEST(CacheTest, EvictionOrder) {
  const struct {
    const char *name;
    std::vector<u32> ebs;  // of keys 1, 2, 3
    std::vector<u32> searches;
    u32 new_eb;
    std::vector<u32> victims;
  } cases[] = {
      {"smallest eb first", {5, 4, 6}, {}, 7, {2, 1}},
      {"smallest eb even with many hits", {5, 4, 6}, {2, 2, 2}, 7, {2, 1}},
      {"equal eb: fewest hits", {5, 5, 5}, {1, 3, 1}, 6, {2, 3}},
      {"equal eb and hits: earliest inserted", {5, 5, 5}, {}, 6, {1, 2}},
      {"equal eb and hits: least recently touched", {5, 5, 5}, {3, 2, 1}, 6, {3, 2}},
  };
  // In the case of fewest hits, the searches 1, 3, 1 leave hits of 3, 1 and 2 for keys 1, 2 and 3,
  // so 2 goes first and then 3. In the last case all three reach 2 hits, in the order 3, 2, 1, and
  // are evicted in that order. The new keys have a higher eb than the old ones, so key 10 is never
  // the second victim.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(3);
    for (u32 i = 0; i < 3; ++i) Insert(cache, i + 1, {c.ebs[i], 0, 0});
    for (u32 n : c.searches) ASSERT_NE(cache.Search(MakeKey(n).bytes), nullptr);
    for (size_t v = 0; v < c.victims.size(); ++v) {
      // The victim is read before the insert, because the insert evicts it and the next victim is
      // then another item.
      ASSERT_EQ(cache.NextVictim()->key[0], MakeKey(c.victims[v]).bytes[0]);
      Insert(cache, 10 + static_cast<u32>(v), {c.new_eb, 0, 0});
      EXPECT_EQ(Peek(cache, MakeKey(c.victims[v])), nullptr);
      EXPECT_NE(Peek(cache, MakeKey(10 + static_cast<u32>(v))), nullptr);
    }
    EXPECT_EQ(cache.data_count(), 3u);
  }
}

// A long run of random inserts and searches over few keys, eb values and
// hit counts (so ties and evictions are frequent), checked step by step
// against a plain model of the eviction order: smallest (eb, hits), then
// the earliest to take that place.
TEST(CacheTest, MatchesAPlainModelOfTheStoreOverARandomRun) {
  struct ModelItem {
    u32 n, eb, hits;
    u8 flags;
    u16 extra;
    // Value of the clock at the last insert or touch. It is different for each item, so the model
    // never has a tie to break.
    u64 entered;
  };
  constexpr u32 kCapacity = 16;
  Cache cache(kCapacity);
  std::vector<ModelItem> model;
  u64 clock = 0;
  auto find = [&](u32 n) {
    return std::find_if(model.begin(), model.end(), [n](const ModelItem &m) { return m.n == n; });
  };
  // Scans the whole model for the smallest (eb, hits, entered). This is slow but needs no links
  // that could go wrong in the same way as the store's.
  auto victim = [&] {
    return std::min_element(model.begin(), model.end(), [](const ModelItem &a, const ModelItem &b) {
      return std::tie(a.eb, a.hits, a.entered) < std::tie(b.eb, b.hits, b.entered);
    });
  };
  // The fixed seed gives the same sequence on each run, so a failing step can be reproduced by its
  // number.
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    // There are 40 keys for 16 slots, so once the store is full many inserts must evict. Four eb
    // values keep the groups large, and an extra of 0 comes up often enough to test that it keeps
    // the old value.
    const u32 n = random() % 40;
    const u32 eb = 1 + random() % 4;
    const u8 flags = static_cast<u8>(random() % 32);
    const u16 extra = static_cast<u16>(random() % 3);
    auto it = find(n);
    if (random() % 2 == 0) {
      const CacheItem *found = cache.Search(MakeKey(n).bytes);
      ASSERT_EQ(found != nullptr, it != model.end());
      if (found) {
        ++it->hits;
        // A search moves the item behind the others of its new (eb, hits) group, which the later
        // clock value expresses.
        it->entered = ++clock;
        ASSERT_EQ(found->hits, it->hits);
      }
    } else {
      Insert(cache, n, {eb, flags, extra});
      if (it != model.end()) {
        // The same three cases as in the table test above: a higher eb replaces, an equal one
        // merges, a lower one changes neither eb, flags nor extra.
        if (eb > it->eb) {
          it->eb = eb;
          it->flags = flags;
          it->extra = extra;
        } else if (eb == it->eb) {
          it->flags |= flags;
          if (extra != 0) it->extra = extra;
        }
        // Done for a lower eb too: the insert still counts as a touch.
        ++it->hits;
        it->entered = ++clock;
      } else {
        // The victim is removed before the new item joins the model, so a new item with the
        // smallest eb cannot evict itself.
        if (model.size() == kCapacity) model.erase(victim());
        model.push_back({n, eb, 1, flags, extra, ++clock});
      }
    }
    ASSERT_EQ(cache.data_count(), model.size());
    ASSERT_TRUE(std::equal(cache.NextVictim()->key, cache.NextVictim()->key + kKeySize,
                           MakeKey(victim()->n).bytes));
    // The next victim is compared after each step, but the full contents only after each 97th,
    // because that walks the whole model.
    if (step % 97 == 0) {
      for (const ModelItem &m : model) {
        const CacheItem *item = Peek(cache, MakeKey(m.n));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(std::tie(item->eb, item->hits, item->flags, item->extra),
                  std::tie(m.eb, m.hits, m.flags, m.extra));
      }
    }
  }
}

TEST(CacheTest, CapacityOneReplacesEveryNewKey) {
  Cache cache(1);
  // Each insert from the second on has to evict the only item, so all five count as new.
  for (u32 n = 1; n <= 5; ++n) Insert(cache, n, {n, 1, 2});
  EXPECT_EQ(cache.data_count(), 1u);
  EXPECT_EQ(cache.insert_new(), 5u);
  EXPECT_EQ(cache.insert_total(), 5u);
  EXPECT_NE(Peek(cache, MakeKey(5)), nullptr);
  EXPECT_EQ(cache.Search(MakeKey(4).bytes), nullptr);
  const CacheItem *item = cache.Search(MakeKey(5).bytes);
  ASSERT_NE(item, nullptr);
  // One hit comes from the insert and one from the search just above.
  EXPECT_EQ(item->hits, 2u);
}

// (highest_eb, highest_eb_count, previous_eb_count) after each insert.
TEST(CacheTest, FreshCounts) {
  struct Step {
    u32 key, eb;
    u32 highest, at_highest, at_previous;
  };
  const struct {
    const char *name;
    u32 capacity;
    std::vector<Step> steps;
  } cases[] = {
      {"new keys and a jump",
       10,
       {{1, 5, 5, 1, 0},
        {2, 5, 5, 2, 0},
        {3, 4, 5, 2, 1},
        {4, 3, 5, 2, 1},
        // A jump of three moves the whole count at 5 into the previous count.
        {5, 8, 8, 1, 2},
        // Raising key 1 from 5 to 8: 5 is neither 8 nor 7, nothing is removed.
        {1, 8, 8, 2, 2},
        {6, 7, 8, 2, 3}}},
      {"raise from the previous eb",
       10,
       {{1, 5, 5, 1, 0}, {2, 6, 6, 1, 1}, {1, 6, 6, 2, 0}, {1, 7, 7, 1, 1}}},
      {"replacement moves the victim's count",
       2,
       {{1, 9, 9, 1, 0}, {2, 10, 10, 1, 1}, {3, 10, 10, 2, 0}, {4, 10, 10, 2, 0}}},
      {"an old eb of 0 removes nothing", 1, {{1, 0, 0, 1, 0}, {2, 0, 0, 2, 0}, {3, 1, 1, 1, 2}}},
  };
  // When key 1 is raised from the previous eb 5 to 6, it leaves the previous count and joins the
  // highest: (1, 1) becomes (2, 0). Raising it on to 7 leaves one item at 6, which gives (1, 1)
  // again. With capacity 2, key 3 evicts key 1 at eb 9 and empties the previous count; key 4 then
  // evicts key 2 at eb 10, so the count at 10 loses one and gains one.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(c.capacity);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &s = c.steps[i];
      SCOPED_TRACE(i);
      Insert(cache, s.key, {s.eb, 0, 0});
      EXPECT_EQ(cache.highest_eb(), s.highest);
      EXPECT_EQ(cache.highest_eb_count(), s.at_highest);
      EXPECT_EQ(cache.previous_eb_count(), s.at_previous);
      EXPECT_EQ(cache.FreshCount(), s.at_highest + s.at_previous);
    }
  }
}

TEST(CacheTest, SearchCounters) {
  Cache cache(4);
  Insert(cache, 1, {7, 0x1F, 0});
  Insert(cache, 2, {7, 0x0F, 0});
  Insert(cache, 3, {6, 0xFF, 0});
  EXPECT_EQ(cache.Search(MakeKey(9).bytes), nullptr);
  for (u32 n = 1; n <= 3; ++n) EXPECT_NE(cache.Search(MakeKey(n).bytes), nullptr);
  // The miss on key 9 is part of the total but not of the successes.
  EXPECT_EQ(cache.search_total(), 4u);
  EXPECT_EQ(cache.search_success(), 3u);
  // Keys 1 and 3, with flags 0x1F and 0xFF, count as full. Key 2 has 0x0F, which lacks bit 0x10.
  EXPECT_EQ(cache.search_success_full(), 2u);
  // Keys 1 and 2 are at the highest eb, 7; key 3 is at 6.
  EXPECT_EQ(cache.search_success_highest_eb(), 2u);
}

TEST(CacheTest, StatisticsLineAndClearing) {
  Cache cache(4);
  Insert(cache, 1, {5, 0x1F, 0});
  Insert(cache, 2, {4, 0, 0});
  Insert(cache, 2, {5, 0, 0});
  cache.Search(MakeKey(1).bytes);
  cache.Search(MakeKey(3).bytes);
  CaptureLog log;
  // The first call prints the counters and then clears them, so the second prints zeros. The item
  // count, the highest eb and the fresh count stay, since they describe the contents and not the
  // calls. Fresh is 2 because key 2 was raised from 4 to 5.
  cache.Statistics(true);
  cache.Statistics(false);
  std::vector<std::string> want = {
      "INFO|CacheStats: insert_total=3, insert_ccf_update=0, insert_eb_update=1, "
      "insert_new=2, search_total=2, search_success=1, search_success_full=1, "
      "search_success_highest_eb=1, data_count=2, highest_eb=5, fresh_data_cnt=2",
      "INFO|CacheStats: insert_total=0, insert_ccf_update=0, insert_eb_update=0, "
      "insert_new=0, search_total=0, search_success=0, search_success_full=0, "
      "search_success_highest_eb=0, data_count=2, highest_eb=5, fresh_data_cnt=2"};
  EXPECT_EQ(log.Messages(), want);
}

TEST(CacheTest, ShrinkKeepsTheLowestSlotsAndRecounts) {
  Cache cache(5);
  const u32 ebs[] = {3, 7, 6, 7, 2};
  for (u32 i = 0; i < 5; ++i) Insert(cache, i + 1, {ebs[i], 0, 0});
  ASSERT_EQ(cache.highest_eb_count(), 2u);
  // Slots are kept by position, not by eviction order: key 1 stays with eb 3 while key 4 is
  // dropped with eb 7. The kept values 3, 7 and 6 leave one item at the highest eb and one just
  // below it.
  ASSERT_TRUE(cache.Resize(3));
  EXPECT_EQ(cache.capacity(), 3u);
  EXPECT_EQ(cache.data_count(), 3u);
  EXPECT_EQ(cache.highest_eb(), 7u);
  EXPECT_EQ(cache.highest_eb_count(), 1u);
  EXPECT_EQ(cache.previous_eb_count(), 1u);
  for (u32 n = 1; n <= 3; ++n) EXPECT_NE(cache.Search(MakeKey(n).bytes), nullptr) << n;
  for (u32 n = 4; n <= 5; ++n) EXPECT_EQ(cache.Search(MakeKey(n).bytes), nullptr) << n;
  // Rebuilt eviction index: key 1 (eb 3) goes first.
  Insert(cache, 9, {7, 0, 0});
  EXPECT_EQ(Peek(cache, MakeKey(1)), nullptr);
}

TEST(CacheTest, ShrinkLowersHighestEbToTheKeptItems) {
  Cache cache(3);
  Insert(cache, 1, {4, 0, 0});
  Insert(cache, 2, {9, 0, 0});
  // The item with eb 9 is in the dropped slot, so the highest eb has to come down to 4.
  ASSERT_TRUE(cache.Resize(1));
  EXPECT_EQ(cache.highest_eb(), 4u);
  EXPECT_EQ(cache.highest_eb_count(), 1u);
  EXPECT_EQ(cache.previous_eb_count(), 0u);
}

TEST(CacheTest, GrowKeepsItemsAndUsesTheNewSlots) {
  Cache cache(2);
  Insert(cache, 1, {1, 2, 3});
  Insert(cache, 2, {1, 2, 3});
  // Resizing to the present capacity succeeds and keeps the items.
  EXPECT_TRUE(cache.Resize(2));
  ASSERT_TRUE(cache.Resize(4));
  Insert(cache, 3, {1, 0, 0});
  Insert(cache, 4, {1, 0, 0});
  EXPECT_EQ(cache.data_count(), 4u);
  for (u32 n = 1; n <= 4; ++n) EXPECT_NE(Peek(cache, MakeKey(n)), nullptr);
  // Growing carries over the hits as well as the client's values; a reset would change the
  // eviction order.
  EXPECT_EQ(Peek(cache, MakeKey(1))->hits, 1u);
  EXPECT_EQ(Peek(cache, MakeKey(1))->extra, 3u);
}

TEST(CacheTest, ZeroCapacityIsRefused) {
  Cache none(0);
  EXPECT_FALSE(none.HasItems());
  // With no slot to fill, an insert is dropped without effect and a search finds nothing.
  none.Insert(MakeKey(1).bytes, 1, 0, 0);
  EXPECT_EQ(none.Search(MakeKey(1).bytes), nullptr);
  EXPECT_EQ(none.data_count(), 0u);

  Cache cache(2);
  Insert(cache, 1, {1, 0, 0});
  CaptureLog log;
  // A refused resize leaves the capacity, the items and the key index as they were.
  EXPECT_FALSE(cache.Resize(0));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"ERROR|Failed to resize from 2 to 0"});
  EXPECT_EQ(cache.capacity(), 2u);
  EXPECT_NE(cache.Search(MakeKey(1).bytes), nullptr);
}

TEST(CacheTest, DebugLines) {
  CaptureLog log(kLogDebug);
  Cache cache(1);
  u8 key[kKeySize] = {0xAB};
  u8 other[kKeySize] = {0x01};
  cache.Insert(key, 7, 3, 513);
  cache.Insert(key, 8, 1, 2);
  cache.Search(key);
  cache.Search(other);
  // The store has one slot, so this insert evicts the first key. The 3 at the end of its ">>" line
  // is its hits: two inserts and one search. The 1 before "<-" in the earlier line is its hits
  // before the second insert was counted.
  cache.Insert(other, 9, 4, 5);
  const std::string k = "AB00000000000000000000000000000000000000";
  const std::string o = "0100000000000000000000000000000000000000";
  std::vector<std::string> want = {
      "DEBUG|Insert: " + k + " 7 3 513",
      "DEBUG|Insert: New data: " + k + " 7 3 513",
      "DEBUG|Insert: " + k + " 8 1 2",
      "DEBUG|Insert: Existing: " + k + " 7 3 513 1 <- 8 1 2",
      "DEBUG|Search: " + k,
      "DEBUG|Search succeeded: " + k + " 8 1 2",
      "DEBUG|Search: " + o,
      "DEBUG|Search failed: " + o,
      "DEBUG|Insert: " + o + " 9 4 5",
      "DEBUG|Insert: Replacing: >> " + k + " 8 1 2 3",
      "DEBUG|Insert: Replacing: << " + o + " 9 4 5",
  };
  // Extra is logged in decimal, so 513 stands for 0x0201. The whole list is compared, so an added,
  // missing or reordered line fails.
  EXPECT_EQ(log.Messages(), want);
}

}  // namespace
}  // namespace ScanCache
