/*
 * Exercises the semaphores first from one thread, where counts and timeouts are exact, then
 * between two threads that hand control back and forth. Each semaphore should end with nothing
 * left to take, and a negative start value must abort.
 */
#include "platform/qor_sem.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/lasterr.h"

namespace {

TEST(QorSem, TakesWhatWasPostedAndTimesOutOtherwise) {
  struct Case {
    int initial;
    int posts;
    int timeout_ms;
    int takes;  // waits that succeed before one fails
  };
  const Case cases[] = {
      {0, 0, 0, 0}, {0, 1, 0, 1}, {2, 0, 0, 2}, {1, 2, 0, 3}, {0, 0, 1, 0}, {1, 0, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "initial " << c.initial << " posts " << c.posts
                                    << " timeout " << c.timeout_ms);
    qor_sem *sem = qor_sem_create(c.initial);
    ASSERT_NE(sem, nullptr);
    for (int i = 0; i < c.posts; ++i) EXPECT_EQ(qor_sem_post(sem), 0);
    for (int i = 0; i < c.takes; ++i) EXPECT_EQ(qor_sem_wait(sem, c.timeout_ms), 0);
    // Clearing the error shows that the timeout code comes from the next wait.
    qor_lasterr_set_code(QOR_OK);
    EXPECT_EQ(qor_sem_wait(sem, c.timeout_ms), -1);
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_TIMEOUT));
    qor_sem_destroy(sem);
  }
  qor_sem_destroy(nullptr);
}

TEST(QorSem, WaitForeverTakesAPostFromAnotherThread) {
  qor_sem *ping = qor_sem_create(0);
  qor_sem *pong = qor_sem_create(0);
  std::thread peer([&] {
    for (int i = 0; i < 100; ++i) {
      qor_sem_wait_forever(ping);
      qor_sem_post(pong);
    }
  });
  for (int i = 0; i < 100; ++i) {
    qor_sem_post(ping);
    // Alternates the unlimited and the timed wait; a lost post would fail the timed one after a
    // minute.
    EXPECT_EQ(i % 2 ? qor_sem_wait_forever(pong) : qor_sem_wait(pong, 60000), 0);
  }
  peer.join();
  EXPECT_EQ(qor_sem_trywait(ping), -1);
  EXPECT_EQ(qor_sem_trywait(pong), -1);
  qor_sem_destroy(ping);
  qor_sem_destroy(pong);
}

TEST(QorSem, NegativeInitialValueAborts) {
  // This style runs the death test in a freshly started process instead of a bare fork, which
  // matters once threads have been used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(qor_sem_create(-1), "");
}

}  // namespace
