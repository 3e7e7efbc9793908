// The resolver cache: lookups, eviction order, expiry under a fixed clock,
// negative entries, the fixed A tree, and replies shared with holders.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "transport/dns/res_cache.h"
#include "transport/dns/res_testutil.h"

namespace {

// Drives the resolver cache through its public calls on a TestResolver whose now field serves as
// the clock, so expiry is reached by adding to now. Reply builds an unshared reply with no
// reference counted; once an insert returns 0 the cache owns it, and after -1 the test frees it.
// Probe looks a name up and releases at once, folding a hit into 1 so that tables can compare
// single numbers. Tests that go on using a reply take a reference through a lookup or set refs to
// 1 beforehand.
res_reply *Reply(const char *name, u16 type, u64 expires) {
  res_reply *reply = res_reply_new();
  snprintf(reply->name, sizeof reply->name, "%s", name);
  reply->type = type;
  reply->expires = expires;
  return reply;
}

// The size is divided by 436 at creation: 872 gives 2000 entries and 435 gives 0. The caller
// clears the returned config.
res_config Capacity(i32 cache_size) {
  res_config config;
  res_config_init(&config);
  config.cache_size = cache_size;
  return config;
}

// Looks up and releases at once; the result code, or 1 when a reply came.
int Probe(res_base *r, u16 type, const char *name) {
  res_reply *reply = nullptr;
  const int rc = res_cache_lookup(r, type, name, nullptr, &reply);
  if (!reply) return rc;
  res_reply_release(reply);
  return 1;
}

TEST(ResCache, LookupTable) {
  TestResolver t;
  res_base *r = t.get();
  const u64 later = static_cast<u64>(t.now) + 100;
  ASSERT_EQ(res_cache_insert(r, "Host.Example", 1, 1, Reply("Host.Example", 1, later)), 0);
  // Differs from the stored name in letter case alone, which still counts as the same name.
  res_reply *second = Reply("host.example", 1, later);
  EXPECT_EQ(res_cache_insert(r, "host.example", 1, 1, second), -1) << "already cached";
  res_reply_free(second);
  ASSERT_EQ(res_cache_insert(r, "mail.example", 15, 1, Reply("mail.example", 15, later)), 0);
  res_reply *soa = Reply("zone.example", 6, later);
  EXPECT_EQ(res_cache_insert(r, "zone.example", 6, 1, soa), -1);
  EXPECT_EQ(res_cache_insert(r, "zone.example", 5, 1, soa), -1);
  res_reply_free(soa);
  res_cache_add_empty(r, "gone.example", 28, 1, 1);
  res_cache_add_empty(r, "broken.example", 16, 1, 2);
  res_cache_add_empty(r, "host.example", 1, 1, 1);  // cached already: ignored
  res_cache_add_empty(r, "zone.example", 6, 1, 1);  // not a cached type

  struct Case {
    u16 type;
    const char *name;
    int rc;
  } cases[] = {
      {1, "HOST.EXAMPLE", 1},  {1, "host.example", 1},    {28, "host.example", 0},
      {15, "mail.example", 1}, {1, "mail.example", 0},    {5, "host.example", -2},
      {6, "zone.example", -2}, {28, "gone.example", -4},  {16, "broken.example", -1},
      {1, nullptr, -1},        {1, "other.example", 0},
  };
  // A result of 0 means nothing is known for the pair, as for mail.example under type 1, while -2
  // rejects the type itself, -4 is a remembered kind 1, and -1 is a remembered kind 2 or a NULL
  // name.
  for (const auto &c : cases) {
    EXPECT_EQ(Probe(r, c.type, c.name), c.rc) << c.type << " " << (c.name ? c.name : "NULL");
  }

  u64 expires = 0;
  res_reply *reply = nullptr;
  ASSERT_EQ(res_cache_lookup(r, 1, "host.example", &expires, &reply), 0);
  EXPECT_EQ(expires, later);
  EXPECT_STREQ(reply->name, "Host.Example");
  EXPECT_EQ(reply->refs.load(), 2) << "the cache's reference and ours";
  res_reply_release(reply);
}

TEST(ResCache, EntryExpiresWhenNowReachesIt) {
  TestResolver t;
  res_base *r = t.get();
  ASSERT_EQ(res_cache_insert(r, "a.example", 1, 1, Reply("a.example", 1, t.now + 10)), 0);
  // One second before expiry the entry still answers; the next step makes now equal to expires,
  // and the lookup itself removes the entry from both the tree and the age list.
  t.now += 9;
  EXPECT_EQ(Probe(r, 1, "a.example"), 1);
  t.now += 1;
  EXPECT_EQ(Probe(r, 1, "a.example"), 0);
  EXPECT_EQ(r->cache_age.size(), 0u);
  EXPECT_EQ(r->cache_trees[RES_TREE_A].size(), 0u);
}

TEST(ResCache, NegativeEntryLastsDefaultTtl) {
  TestResolver t;
  res_base *r = t.get();
  res_cache_add_empty(r, "gone.example", 1, 1, 1);
  // The default_ttl is 600, so the entry answers at 599 and is gone at 600.
  t.now += 599;
  EXPECT_EQ(Probe(r, 1, "gone.example"), -4);
  t.now += 1;
  EXPECT_EQ(Probe(r, 1, "gone.example"), 0);
  EXPECT_EQ(Probe(r, 1, "gone.example"), 0);
}

TEST(ResCache, LeastRecentlyUsedIsEvicted) {
  struct Case {
    bool touch_first;
    std::vector<int> present;  // a, b, c after the third insertion
  } cases[] = {{false, {0, 1, 1}}, {true, {1, 0, 1}}};
  for (const auto &c : cases) {
    res_config config = Capacity(872);  // two thousand entries
    TestResolver t(&config);
    res_config_clear(&config);
    res_base *r = t.get();
    // Creation derives capacities in steps of 1000, so the small one is set directly.
    r->config.cache_capacity = 2;
    const u64 later = static_cast<u64>(t.now) + 100;
    res_cache_insert(r, "a", 1, 1, Reply("a", 1, later));
    res_cache_insert(r, "b", 28, 1, Reply("b", 28, later));
    // Untouched, the age order is b, a, and storing c evicts a. A hit on a makes the order a, b,
    // so b goes, although it sits in the tree of another type.
    if (c.touch_first) {
      EXPECT_EQ(Probe(r, 1, "a"), 1);
    }
    res_cache_insert(r, "c", 1, 1, Reply("c", 1, later));
    EXPECT_EQ(Probe(r, 1, "a") == 1, c.present[0] == 1);
    EXPECT_EQ(Probe(r, 28, "b") == 1, c.present[1] == 1);
    EXPECT_EQ(Probe(r, 1, "c") == 1, c.present[2] == 1);
    EXPECT_EQ(r->cache_age.size(), 2u);
  }
}

TEST(ResCache, ZeroCapacityCachesNothing) {
  res_config config = Capacity(435);
  TestResolver t(&config);
  res_config_clear(&config);
  res_base *r = t.get();
  ASSERT_EQ(r->config.cache_capacity, 0u);
  res_reply *reply = Reply("a", 1, static_cast<u64>(t.now) + 100);
  reply->refs = 1;  // the inserting caller's own reference
  // The cache raises the count to 2 and its immediate eviction brings it back to 1, so the reply
  // outlives the insert.
  EXPECT_EQ(res_cache_insert(r, "a", 1, 1, reply), 0);
  EXPECT_EQ(Probe(r, 1, "a"), 0);
  EXPECT_STREQ(reply->name, "a") << "still ours until we release it";
  res_reply_release(reply);
}

TEST(ResCache, FixedTreeAnswersTypeAWithoutExpiry) {
  TestResolver t;
  res_base *r = t.get();
  // An expires of 0 would count as expired in an ordinary tree; the fixed tree skips that check.
  res_reply *fixed = Reply("loopback.example", 1, 0);
  ASSERT_EQ(res_cache_insert_fixed(&r->cache_trees[RES_TREE_FIXED_A], fixed), 0);
  res_reply *dup = Reply("LOOPBACK.example", 1, 0);
  EXPECT_EQ(res_cache_insert_fixed(&r->cache_trees[RES_TREE_FIXED_A], dup), -1);
  res_reply_free(dup);
  EXPECT_EQ(res_cache_insert_fixed(nullptr, fixed), -1);
  EXPECT_EQ(res_cache_find_fixed(r, "Loopback.Example"), fixed);
  EXPECT_EQ(res_cache_find_fixed(r, "other"), nullptr);
  EXPECT_EQ(Probe(r, 1, "loopback.example"), 1);
  // The fallback serves type 1 alone.
  EXPECT_EQ(Probe(r, 28, "loopback.example"), 0);
  // The A tree wins over the fixed tree.
  ASSERT_EQ(res_cache_insert(r, "loopback.example", 1, 1,
                             Reply("loopback.example", 1, static_cast<u64>(t.now) + 5)),
            0);
  res_reply *reply = nullptr;
  ASSERT_EQ(res_cache_lookup(r, 1, "loopback.example", nullptr, &reply), 0);
  EXPECT_NE(reply, fixed);
  res_reply_release(reply);
}

TEST(ResCache, DroppedReplyLivesUntilTheHolderReleases) {
  TestResolver t;
  res_base *r = t.get();
  res_reply *reply = Reply("held.example", 1, static_cast<u64>(t.now) + 1);
  reply->a.append(res_rr_new<res_rr_a>());
  ASSERT_EQ(res_cache_insert(r, "held.example", 1, 1, reply), 0);
  res_reply *held = nullptr;
  // The insert counted 1 and this lookup makes it 2. Expiry gives back the cache's reference,
  // leaving held with the last one.
  ASSERT_EQ(res_cache_lookup(r, 1, "held.example", nullptr, &held), 0);
  t.now += 1;
  EXPECT_EQ(Probe(r, 1, "held.example"), 0) << "expired and dropped";
  EXPECT_EQ(held->a.count, 1) << "still readable";
  EXPECT_EQ(held->dispose.load(), 1u);
  res_reply_release(held);  // frees it; ASan would report a leak or reuse
}

TEST(ResCache, ClearDropsEverything) {
  TestResolver t;
  res_base *r = t.get();
  res_cache_insert(r, "a", 1, 1, Reply("a", 1, static_cast<u64>(t.now) + 9));
  res_cache_add_empty(r, "b", 2, 1, 1);
  res_cache_insert_fixed(&r->cache_trees[RES_TREE_FIXED_A], Reply("c", 1, 0));
  res_reply *held = nullptr;
  ASSERT_EQ(res_cache_lookup(r, 1, "a", nullptr, &held), 0);
  res_cache_clear(r);
  EXPECT_EQ(r->cache_age.size(), 0u);
  // Clearing empties the fixed tree along with the others.
  EXPECT_EQ(Probe(r, 1, "c"), 0);
  res_reply_release(held);
}

// Threads look up, insert, evict, expire and release at once; run under
// ASan and TSan.
TEST(ResCache, ConcurrentUse) {
  TestResolver t;
  res_base *r = t.get();
  r->config.cache_capacity = 8;
  std::atomic<i64> now{t.now};
  // One thread advances the time while the others read it, so the clock reads an atomic in place
  // of t.now.
  r->clock = {[](void *ctx) { return static_cast<std::atomic<i64> *>(ctx)->load(); }, &now};
  std::vector<std::thread> threads;
  for (int id = 0; id < 4; ++id) {
    threads.emplace_back([r, id, &now] {
      for (int i = 0; i < 400; ++i) {
        // Twenty names over two types compete for 8 places, which keeps eviction busy.
        const std::string name = "n" + std::to_string((i * 7 + id) % 20);
        const u16 type = (i % 3) ? 1 : 28;
        res_reply *held = nullptr;
        res_cache_lookup(r, type, name.c_str(), nullptr, &held);
        if (!held) {
          res_reply *reply = Reply(name.c_str(), type, static_cast<u64>(now.load()) + 3);
          // Another thread may evict the reply as soon as it is stored, so this thread's reference
          // must exist before the insert.
          reply->refs = 1;
          if (res_cache_insert(r, name.c_str(), type, 1, reply) == 0) {
            held = reply;
          } else {
            // The name was cached in the meantime; the cache took no reference, so the reply is
            // freed directly.
            res_reply_free(reply);
          }
        }
        if (i % 50 == 0) res_cache_add_empty(r, name.c_str(), 2, 1, 1);
        // Over 400 rounds this adds 16 seconds, while entries last 3, so expiry happens during the
        // run.
        if (id == 0 && i % 25 == 0) now.fetch_add(1);
        if (held) {
          EXPECT_EQ(held->type, type);
          res_reply_release(held);
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_LE(r->cache_age.size(), 8u);
}

}  // namespace
