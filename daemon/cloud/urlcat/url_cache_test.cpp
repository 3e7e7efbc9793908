// The URL cache and its budget. Every test leaves the process-wide budget
// where it found it; exhausting it happens in a child process.
#include <gtest/gtest.h>

#include "daemon/cloud/urlcat/url_cache.h"
#include "daemon/cloud/urlcat/url_key.h"

namespace {

category_set Value(u16 w0, u16 w1 = 0) { return {{w0, w1, 0, 0}}; }

// Checks on destruction that the budget is back where it started.
struct BudgetGuard {
  // Declare the guard before any cache or table in a test: destruction runs in reverse, so their
  // storage is given back before the comparison.
  u32 start = memory_limiter::used();
  ~BudgetGuard() { EXPECT_EQ(memory_limiter::used(), start); }
};

TEST(MemoryLimiter, ChargeAndReleaseBounds) {
  BudgetGuard guard;
  const u32 start = memory_limiter::used();
  const u32 room = memory_limiter::kLimit - start;
  memory_limiter::charge(room - 512);
  memory_limiter::charge(512);
  EXPECT_EQ(memory_limiter::used(), memory_limiter::kLimit);
  EXPECT_THROW(memory_limiter::charge(1), std::bad_alloc);
  // Added to a full budget this would wrap to 1048575, just under the limit, so it checks that the
  // test for room does not overflow.
  EXPECT_THROW(memory_limiter::charge(0xFFFFFFFFu), std::bad_alloc);
  EXPECT_EQ(memory_limiter::used(), memory_limiter::kLimit);
  memory_limiter::release(room);
  EXPECT_EQ(memory_limiter::used(), start);
  try {
    // One byte more than is in use must throw and leave the counter alone.
    memory_limiter::release(start + 1);
    ADD_FAILURE() << "over-release accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "freeing more memory than allocated");
  }
  EXPECT_EQ(memory_limiter::used(), start);
}

TEST(MemoryLimiter, SmallObjectsChargeTheirChunk) {
  BudgetGuard guard;
  const u32 start = memory_limiter::used();
  void *small = memory_limiter::allocate_small(12);
  EXPECT_EQ(memory_limiter::used(), start + memory_limiter::kSmallSize);
  // 25 bytes no longer fit the 24-byte chunk, so the 32-byte one is charged.
  void *next = memory_limiter::allocate_small(memory_limiter::kSmallSize + 1);
  EXPECT_EQ(memory_limiter::used(), start + memory_limiter::kSmallSize + memory_limiter::kNextSize);
  memory_limiter::free_small(next, memory_limiter::kSmallSize + 1);
  memory_limiter::free_small(small, 12);
  // Null must release nothing, or the guard would see a lower count.
  memory_limiter::free_small(nullptr, 12);
  // 33 bytes fit neither pool, and the throw comes before any charge.
  EXPECT_THROW(memory_limiter::allocate_small(memory_limiter::kNextSize + 1), std::bad_alloc);
}

TEST(MemoryLimiter, AllocatorChargesBeforeTakingStorage) {
  BudgetGuard guard;
  const u32 start = memory_limiter::used();
  limited_pool_allocator<path_record> alloc;
  path_record *one = alloc.allocate(1);
  path_record *four = alloc.allocate(4);
  // One record plus four: the charge follows the record count.
  EXPECT_EQ(memory_limiter::used(), start + 5 * sizeof(path_record));
  alloc.deallocate(four, 4);
  alloc.deallocate(one, 1);
  // A charge that cannot be made takes no storage and changes nothing.
  EXPECT_THROW(alloc.allocate(memory_limiter::kLimit), std::bad_alloc);
  EXPECT_EQ(memory_limiter::used(), start);
}

TEST(MemoryLimiter, GrowingTableChargesNewStorageFirst) {
  BudgetGuard guard;
  path_table table;
  table.resize(4);
  const u32 before = memory_limiter::used();
  // Leave room for the doubled storage only: 8 records, not 12.
  const u32 room = memory_limiter::kLimit - before;
  memory_limiter::charge(room - 8 * sizeof(path_record));
  // Growing from 4 to 8 records needs room for 8 while the old 4 are still charged. That fills the
  // budget exactly; then the old storage is released, which leaves room for 4.
  table.push_back(path_record{});
  EXPECT_EQ(table.capacity(), 8u);
  EXPECT_EQ(memory_limiter::used(), memory_limiter::kLimit - 4 * sizeof(path_record));
  // Fits the capacity, so nothing is allocated.
  table.resize(8);
  // The next growth needs new storage larger than the room for 4 records that is left, so the
  // charge throws before the old table is touched.
  EXPECT_THROW(table.push_back(path_record{}), std::bad_alloc);
  EXPECT_EQ(table.size(), 8u) << "the old table stays";
  // Gives back the filler charged by hand; the table returns its own storage when it is destroyed.
  memory_limiter::release(room - 8 * sizeof(path_record));
}

class UrlCache : public ::testing::Test {
 protected:
  // Hashes depend on the key, so it is fixed before any insert or lookup, and every test starts
  // from the same one.
  void SetUp() override {
    const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    url_key_set(key);
  }
  static url_parts Url(const std::string &host, const std::string &path) {
    url_parts u;
    u.host = host;
    u.path = path;
    return u;
  }
  BudgetGuard guard_;
};

TEST_F(UrlCache, LookupTable) {
  url_cache cache;
  cache.insert(Url("b.c", "/a"), Value(5), 100);
  // Stored with backslashes but found as /x/y, since paths are normalised before hashing.
  cache.insert(Url("b.c", "\\x\\y"), Value(6), 100);
  // A stored bit 15 passes through lookup unchanged, so x.flag.c with /f/g gives 0x8007 although
  // the match is not exact.
  cache.insert(Url("flag.c", "/f"), Value(0x8007), 100);
  struct Case {
    std::string host, path;
    category_set result;
    std::string matched;
  } cases[] = {
      {"a.b.c", "/a/b", Value(5), "b.c/a"},
      {"b.c", "/a", Value(0x8005), "b.c/a"},
      {"b.c", "/A", Value(0x8005), "b.c/a"},
      {"b.c", "/a/", Value(5), "b.c/a"},
      {"b.c", "/x/y/z", Value(6), "b.c/x/y"},
      {"b.c", "\\X\\Y", Value(0x8006), "b.c/x/y"},
      {"B.c", "/a", Value(0), "unchanged"},
      {"b.c", "/other", Value(0), "unchanged"},
      {"c", "/a", Value(0), "unchanged"},
      {"x.flag.c", "/f/g", Value(0x8007), "flag.c/f"},
  };
  for (const auto &c : cases) {
    // A miss must leave matched alone, which the marker text shows. The B.c row misses because
    // hosts, unlike paths, are not lower-cased; the c row misses because the search widens from
    // the asked host and never goes down to subdomains.
    std::string matched = "unchanged";
    EXPECT_EQ(cache.lookup(Url(c.host, c.path), matched), c.result) << c.host << c.path;
    EXPECT_EQ(matched, c.matched) << c.host << c.path;
  }
}

TEST_F(UrlCache, ReplacingKeepsTheStamp) {
  url_cache cache;
  cache.insert(Url("h", "/p"), Value(1), 100);
  cache.insert(Url("h", "/p"), Value(2), 300);
  EXPECT_EQ(cache.record_count(), 1u);
  std::string matched;
  EXPECT_EQ(cache.lookup(Url("h", "/p"), matched), Value(0x8002));
  // The cutoff lies between the two stamps, so the record goes only if it kept 100 and not 300.
  cache.purge_older(200);
  EXPECT_EQ(cache.record_count(), 0u) << "the first stamp stayed";
}

TEST_F(UrlCache, EvictRemovesTheNewest) {
  // Host lo has the lower key hash of the two.
  std::string lo = "host-a", hi = "host-b";
  // Hosts are visited in hash order and equal stamps keep that order. With lo first, evicting one
  // record must remove /new of lo before /new of hi, both stamped 200.
  if (url_key_hash(lo) > url_key_hash(hi)) std::swap(lo, hi);
  struct Case {
    u32 count;
    size_t lo_records, hi_records;
  } cases[] = {{0, 2, 1}, {1, 1, 1}, {2, 1, 0}, {3, 0, 0}, {9, 0, 0}};
  for (const auto &c : cases) {
    url_cache cache;
    cache.insert(Url(lo, "/old"), Value(1), 100);
    cache.insert(Url(lo, "/new"), Value(2), 200);
    cache.insert(Url(hi, "/new"), Value(3), 200);
    cache.evict(c.count);
    std::string m;
    EXPECT_EQ(cache.lookup(Url(lo, "/old"), m) == Value(0x8001), c.lo_records >= 1) << c.count;
    EXPECT_EQ(cache.lookup(Url(lo, "/new"), m) == Value(0x8002), c.lo_records == 2) << c.count;
    EXPECT_EQ(cache.lookup(Url(hi, "/new"), m) == Value(0x8003), c.hi_records == 1) << c.count;
    EXPECT_EQ(cache.host_count(), (c.lo_records ? 1u : 0u) + (c.hi_records ? 1u : 0u));
  }
}

TEST_F(UrlCache, PartialEvictionReleasesNoBudget) {
  url_cache cache;
  // The stamps are 0 to 3, so the first eviction takes the records stamped 3 and 2.
  for (int i = 0; i < 4; ++i) cache.insert(Url("h", "/" + std::to_string(i)), Value(1), i);
  const u32 before = memory_limiter::used();
  cache.evict(2);
  // Erasing from a vector keeps its capacity, so the charge stays until the last record goes and
  // the host's table is freed.
  EXPECT_EQ(memory_limiter::used(), before);
  cache.evict(2);
  EXPECT_LT(memory_limiter::used(), before);
}

TEST_F(UrlCache, PurgeOlderRemovesOnlyOlderStamps) {
  url_cache cache;
  cache.insert(Url("h", "/100"), Value(1), 100);
  cache.insert(Url("h", "/200"), Value(1), 200);
  cache.insert(Url("g", "/300"), Value(1), 300);
  cache.insert(Url("f", "/50"), Value(1), 50);
  // The stamp equal to the cutoff survives. Host f loses its only record and disappears, which
  // leaves h and g with one record each.
  cache.purge_older(200);
  EXPECT_EQ(cache.record_count(), 2u);
  EXPECT_EQ(cache.host_count(), 2u);
}

// Filling the budget would disturb every other test in the process, so it is done in a child. exit
// does not destroy local objects, so neither the cache nor the fixture's guard is torn down there.
TEST_F(UrlCache, ExhaustedBudgetLeavesLookupsAsBefore) {
  EXPECT_EXIT(
      {
        url_cache cache;
        cache.insert(Url("kept.tld", "/p"), Value(9), 1);
        int stored = 0;
        try {
          // stored counts only inserts that returned, so with kept.tld the cache must hold stored
          // + 1 hosts; one more would mean the failed insert left its slot behind.
          for (;; ++stored) cache.insert(Url("h" + std::to_string(stored) + ".tld", "/"), Value(1), 2);
        } catch (const std::bad_alloc &) {
        }
        std::string m;
        const size_t hosts = cache.host_count();
        bool ok = stored > 1000 && hosts == static_cast<size_t>(stored) + 1 &&
                  cache.lookup(Url("kept.tld", "/p"), m) == Value(0x8009);
        try {
          // A second failing insert must again leave the host count and the lookups as they were.
          cache.insert(Url("another.tld", "/"), Value(1), 3);
          ok = false;
        } catch (const std::bad_alloc &) {
        }
        ok = ok && cache.host_count() == hosts &&
             cache.lookup(Url("another.tld", "/"), m) == Value(0);
        // Eviction makes room again.
        cache.evict(1000);
        cache.insert(Url("another.tld", "/"), Value(1), 3);
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UrlKey, SipHashReferenceVector) {
  // The reference key 00..0f over the 15 bytes 00..0e.
  u8 key[16];
  // 15 bytes cover one full 8-byte word and a 7-byte tail, so both paths of the hash are used.
  u8 data[15];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<u8>(i);
  for (int i = 0; i < 15; ++i) data[i] = static_cast<u8>(i);
  EXPECT_EQ(siphash24(key, data, 15), 0xa129ca6149be45e5ull);
  // With length 0 no data byte enters the hash; only the key and the length padding decide the
  // result.
  EXPECT_EQ(siphash24(key, data, 0), 0x726fdb47dd0e0e31ull);
}

}  // namespace
