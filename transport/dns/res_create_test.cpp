// Creation of resolver instances: defaults, copies, derived capacity and
// teardown after a failure at any step.
#include <gtest/gtest.h>

#include "transport/dns/res_base.h"
#include "transport/dns/res_cache.h"
#include "transport/dns/res_testutil.h"

namespace {

// Checks what res_create puts into an instance: the defaults, the cache capacity derived from the
// size figure, copies of a caller's configuration, and the servers from text and address list. The
// last test injects a failure at one step after another until a creation completes, relying on
// ASan to report what a failed attempt leaves behind. Configurations own their strings, so each
// test that makes one clears it.
TEST(ResCreate, DefaultsWithoutConfigurationOrList) {
  res_base *r = res_create(nullptr, nullptr, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->config.default_ttl, 600);
  EXPECT_EQ(r->config.timeout, 10);
  EXPECT_EQ(r->config.cache_size, 10240);
  EXPECT_EQ(r->config.cache_capacity, 23000u);
  EXPECT_STREQ(r->config.config_path, "/etc/resolv.conf");
  EXPECT_EQ(r->config.server_text, nullptr);
  EXPECT_EQ(r->config.reserved_ttl, 300);
  EXPECT_EQ(r->config.idle_limit, 16u);
  EXPECT_EQ(r->config.gate_permits, 32u);
  EXPECT_EQ(r->gate.slots, 32u);
  EXPECT_EQ(r->servers.count, 0);
  EXPECT_EQ(r->byte_order, 1);
  EXPECT_EQ(r->query_id, 0u);
  res_free(r);
  res_free(nullptr);
  res_teardown(nullptr);
}

TEST(ResCreate, CapacityFromCacheSize) {
  struct Case {
    i32 size;
    u32 capacity;
  } cases[] = {
      {0, 1000},      {-5, 1000},       {1, 0},          {435, 0},
      {436, 1000},    {871, 1000},      {872, 2000},     {435999, 999000},
      {436000, 1000000}, {INT32_MAX, 1000000},
  };
  // 436 units make 1000 entries and remainders are cut, so 871 still gives 1000 and 872 gives
  // 2000; from 436000 on the figure stays at one million.
  for (const auto &c : cases) {
    res_config config;
    ASSERT_EQ(res_config_init(&config), 0);
    config.cache_size = c.size;
    res_base *r = res_create(&config, nullptr, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->config.cache_capacity, c.capacity) << c.size;
    res_free(r);
    res_config_clear(&config);
  }
}

TEST(ResCreate, ConfigurationIsCopied) {
  res_config config;
  ASSERT_EQ(res_config_init(&config), 0);
  // res_config_clear frees both strings, so replacements must come from the heap, and the default
  // path is freed before its pointer is overwritten.
  free(config.config_path);
  config.config_path = strdup("/tmp/other.conf");
  config.server_text = strdup("127.0.9.1");
  config.default_ttl = 30;
  config.timeout = 2;
  config.ipv6 = 1;
  config.idle_limit = 3;
  config.gate_permits = 4;
  config.continue_on_refusal = 1;
  res_base *r = res_create(&config, nullptr, 0);
  ASSERT_NE(r, nullptr);
  // Cleared before the checks, so a pointer shared with the instance would show up.
  res_config_clear(&config);
  EXPECT_STREQ(r->config.config_path, "/tmp/other.conf");
  EXPECT_STREQ(r->config.server_text, "127.0.9.1");
  EXPECT_EQ(r->config.default_ttl, 30);
  EXPECT_EQ(r->config.timeout, 2);
  EXPECT_EQ(r->config.ipv6, 1u);
  EXPECT_EQ(r->config.idle_limit, 3u);
  EXPECT_EQ(r->gate.slots, 4u);
  EXPECT_EQ(r->config.continue_on_refusal, 1u);
  EXPECT_EQ(r->servers.count, 1);
  res_free(r);
}

TEST(ResCreate, FailureAtEveryStepLeavesNothing) {
  res_config config;
  ASSERT_EQ(res_config_init(&config), 0);
  config.server_text = strdup("127.0.9.1,127.0.9.2");
  const AddrList list = AddrList().ipv4(127, 0, 9, 3);
  int failures = 0;
  int skipped_servers = 0;
  for (int step = 0;; ++step) {
    // Bounds the loop in case no step count leads to a complete instance.
    ASSERT_LT(step, 64);
    res_inject_failure_after(step);
    res_base *r = res_create(&config, list.data(), list.size());
    // Disarmed so that the calls below cannot use up the countdown.
    res_inject_failure_after(-1);
    if (!r) {
      ++failures;
      continue;
    }
    // Two servers come from the text and one from the list.
    const bool complete = r->servers.count == 3;
    if (!complete) ++skipped_servers;
    // Something in the cache, so teardown frees replies too.
    res_cache_add_empty(r, "x.example", 1, 1, 1);
    res_free(r);
    if (complete) break;
  }
  // The block, the defaults, two text copies, the cache lock, the gate and
  // three locks fail the creation; a server that cannot be made is skipped.
  // ASan reports anything a failure left behind.
  EXPECT_EQ(failures, 9);
  // Nine failures and three skips take steps 0 to 11; step 12 completes and ends the loop.
  EXPECT_EQ(skipped_servers, 3);
  res_config_clear(&config);
}

}  // namespace
