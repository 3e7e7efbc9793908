/*
 * Checks how a resolver handle counts references, hands out permits and frees its resolver. Two
 * tests build a handle of their own; the other two use the static one, which has to be without a
 * resolver when the first test runs, so the server-list test drops its reference at the end. The
 * permit test uses threads and short sleeps to show that a blocked call has not gone through, then
 * joins them once the way is clear.
 */
#include "transport/dns/res_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(ResolverHandleTest, WithoutResolverEveryOperationSaysSo) {
  u16 error = 0;
  EXPECT_EQ(res_lookup(1, 0, "x.test", &error, 0), nullptr);
  EXPECT_EQ(error, 6);
  EXPECT_EQ(res_send(1, 0, "x.test"), -1);
  EXPECT_EQ(res_last_error(), 1u);
  const u32 empty = 0;
  EXPECT_EQ(res_set_servers(&empty, sizeof empty), -1);
  res_pstate state;
  EXPECT_EQ(res_pstate_prepare(&state), -1);
  EXPECT_EQ(res_handle_unref(&res_static_handle), -1);
}

TEST(ResolverHandleTest, ReferencesKeepTheResolverUntilTheLast) {
  res_handle h;
  ASSERT_EQ(res_handle_init(&h), 0);
  ASSERT_EQ(res_handle_ref(&h, nullptr, nullptr, 0), 0);
  res_base *first = h.resolver.load();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(res_handle_ref(&h, nullptr, nullptr, 0), 0);
  EXPECT_EQ(h.resolver.load(), first);
  EXPECT_EQ(res_handle_unref(&h), 0);
  EXPECT_EQ(h.resolver.load(), first);
  EXPECT_EQ(res_handle_unref(&h), 0);
  EXPECT_EQ(h.resolver.load(), nullptr);
  // The missing resolver is noticed before the count is lowered, so refs stays 0 instead of going
  // to -1.
  EXPECT_EQ(res_handle_unref(&h), -1);
  EXPECT_EQ(h.refs, 0);

  // A failed creation leaves the handle without resolver.
  res_inject_failure_after(0);
  EXPECT_EQ(res_handle_ref(&h, nullptr, nullptr, 0), -1);
  res_inject_failure_after(-1);
  EXPECT_EQ(h.refs, 0);
  res_handle_destroy(&h);
}

TEST(ResolverHandleTest, PermitsBoundConcurrentUsersAndFreeingWaitsForThem) {
  res_handle h;
  ASSERT_EQ(res_handle_init(&h), 0);
  ASSERT_EQ(res_handle_ref(&h, nullptr, nullptr, 0), 0);
  // 32 is the handle's default, so these holds use up every permit.
  std::vector<int> modes(32);
  for (int &mode : modes) ASSERT_NE(res_handle_acquire(&h, &mode), nullptr);

  std::atomic<bool> got_in{false};
  std::thread extra([&] {
    int mode = 0;
    if (res_handle_acquire(&h, &mode)) {
      got_in = true;
      res_handle_release(&h, &mode);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got_in);  // the 33rd waits for a permit
  res_handle_release(&h, &modes.back());
  extra.join();
  EXPECT_TRUE(got_in);
  // The released hold leaves the list, so the loop below returns just the 31 still held.
  modes.pop_back();

  // The last release frees the resolver only once every user handed back.
  std::atomic<bool> freed{false};
  // This unref needs 32 permits while 31 are out, so it waits inside the write lock.
  std::thread last([&] {
    res_handle_unref(&h);
    freed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(freed);
  for (int &mode : modes) res_handle_release(&h, &mode);
  last.join();
  EXPECT_EQ(h.resolver.load(), nullptr);
  int mode = 0;
  EXPECT_EQ(res_handle_acquire(&h, &mode), nullptr);
  EXPECT_EQ(res_handle_release(&h, nullptr), -1);
  res_handle_destroy(&h);
}

TEST(ResolverHandleTest, SetServersCountsWhatFits) {
  ASSERT_EQ(res_handle_ref(&res_static_handle, nullptr, nullptr, 0), 0);
  res_base *r = res_static_handle.resolver.load();
  // A first entry of 200 bytes does not fit: count 0, reload still asked.
  std::vector<u8> list(4 + 204, 0);
  const u32 count = 1;
  const u16 length = 200, family = 2;
  memcpy(list.data(), &count, 4);
  memcpy(list.data() + 4, &length, 2);
  memcpy(list.data() + 6, &family, 2);
  // The count word is 1, which is enough for a return of 0; whether the entry fits shows only in
  // pending_count.
  EXPECT_EQ(res_set_servers(list.data(), list.size()), 0);
  EXPECT_EQ(r->pending_count, 0u);
  EXPECT_EQ(r->reload_pending, 1u);
  EXPECT_EQ(res_set_servers(nullptr, 0), -2);
  EXPECT_EQ(res_handle_unref(&res_static_handle), 0);
}

}  // namespace
