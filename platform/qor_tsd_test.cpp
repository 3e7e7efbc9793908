/*
 * Checks that a stored value belongs to one thread and one key. The second thread is joined before
 * its results are compared, so the captured locals outlive it and are no longer written.
 */
#include "platform/qor_tsd.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(QorTsd, EachThreadSeesItsOwnValue) {
  _qor_tsd_t_ *key = qor_tsd_create();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(qor_tsd_get(key), nullptr);
  int mine = 0;
  int theirs = 0;
  ASSERT_EQ(qor_tsd_set(key, &mine), 0);

  // Starts non-null, so the null expected below must come from the other thread's read.
  void *before = &mine;
  void *after = nullptr;
  std::thread([&] {
    before = qor_tsd_get(key);
    qor_tsd_set(key, &theirs);
    after = qor_tsd_get(key);
  }).join();
  EXPECT_EQ(before, nullptr);
  EXPECT_EQ(after, &theirs);
  EXPECT_EQ(qor_tsd_get(key), &mine);

  ASSERT_EQ(qor_tsd_set(key, nullptr), 0);
  EXPECT_EQ(qor_tsd_get(key), nullptr);
  qor_tsd_destroy(key);
  qor_tsd_destroy(nullptr);
}

TEST(QorTsd, KeysAreIndependent) {
  _qor_tsd_t_ *a = qor_tsd_create();
  _qor_tsd_t_ *b = qor_tsd_create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  int x = 0;
  qor_tsd_set(a, &x);
  EXPECT_EQ(qor_tsd_get(b), nullptr);
  qor_tsd_destroy(a);
  qor_tsd_destroy(b);
}

}  // namespace
