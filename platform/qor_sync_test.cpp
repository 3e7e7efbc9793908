/*
 * Checks the lock wrappers with real threads: recursion and ownership of the mutex, sharing and
 * exclusion of the reader/writer lock, and wake-ups and expiry of the condition. Ownership checks
 * run on a second thread, because the owner itself would pass. The condition tests share a Gate
 * whose fields are changed only under its mutex, so the order in which threads start does not
 * matter.
 */
#include "platform/qor_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

// Runs fn on another thread and waits for it.
template <typename Fn>
void on_other_thread(Fn fn) {
  // Joining before returning keeps the caller's captured locals alive and makes the thread's
  // writes visible to the caller.
  std::thread(fn).join();
}

TEST(QorLmutex, OwnerLocksTwiceAndNeedsTwoUnlocks) {
  _qor_lmutex_t_ *m = qor_lmutex_create();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(qor_lmutex_lock(m), 0);
  EXPECT_EQ(qor_lmutex_trylock(m), 0);  // recursive for the owner

  int busy = -1;
  on_other_thread([&] { busy = qor_lmutex_trylock(m); });
  EXPECT_EQ(busy, 1);

  // The first of two unlocks; the mutex must still be held.
  qor_lmutex_unlock(m);
  on_other_thread([&] { busy = qor_lmutex_trylock(m); });
  EXPECT_EQ(busy, 1);

  qor_lmutex_unlock(m);
  on_other_thread([&] {
    busy = qor_lmutex_trylock(m);
    // The helper thread has to release what it took, or the mutex would still be locked when it is
    // destroyed below.
    if (busy == 0) qor_lmutex_unlock(m);
  });
  EXPECT_EQ(busy, 0);
  qor_lmutex_destroy(m);
  qor_lmutex_destroy(nullptr);
}

TEST(QorLmutex, UnlockWithoutOwningAborts) {
  // The threadsafe style runs the death test in a newly started copy of the test program. The
  // mutex in this process stays unlocked and can be destroyed normally.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  _qor_lmutex_t_ *m = qor_lmutex_create();
  ASSERT_NE(m, nullptr);
  EXPECT_DEATH(qor_lmutex_unlock(m), "");
  qor_lmutex_destroy(m);
}

TEST(QorLmutex, SerialisesWriters) {
  _qor_lmutex_t_ *m = qor_lmutex_create();
  ASSERT_NE(m, nullptr);
  // Deliberately not atomic: only the mutex keeps the 4 x 1000 increments from getting lost.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        qor_lmutex_lock(m);
        ++counter;
        qor_lmutex_unlock(m);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  qor_lmutex_destroy(m);
}

TEST(QorRwlock, ReadersShareWritersExclude) {
  qor_rwlock *lock = qor_rwlock_create();
  ASSERT_NE(lock, nullptr);

  // A second reader gets in while the first one holds the lock.
  qor_rwlock_rdlock(lock);
  bool reader_got_in = false;
  // If readers excluded each other, this would never return and the test would hang.
  on_other_thread([&] {
    qor_rwlock_rdlock(lock);
    reader_got_in = true;
    qor_rwlock_unlock(lock);
  });
  EXPECT_TRUE(reader_got_in);
  EXPECT_EQ(qor_rwlock_unlock(lock), 0);

  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        qor_rwlock_wrlock(lock);
        ++counter;
        qor_rwlock_unlock(lock);
        qor_rwlock_rdlock(lock);
        // Holds for each thread because its own increment came just before; 4 x 500 increments
        // make the 2000 below.
        EXPECT_GT(counter, 0);
        qor_rwlock_unlock(lock);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 2000);
  qor_rwlock_destroy(lock);
}

// A predicate guarded by a plain mutex, as the condition's callers keep it.
struct Gate {
  // A default mutex, not a recursive one, so trylock reports EBUSY even to the thread that holds
  // it. The timed-wait test relies on this.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  qor_cond *cond = qor_cond_create();
  int open = 0;
  int waiting = 0;
  ~Gate() { qor_cond_destroy(cond); }
};

TEST(QorCond, BroadcastWakesEveryWaiter) {
  Gate gate;
  ASSERT_NE(gate.cond, nullptr);
  constexpr int kWaiters = 3;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      pthread_mutex_lock(&gate.mutex);
      ++gate.waiting;
      // Waiters and opener sleep on the same condition. Waking just one could pick another waiter,
      // which would sleep again and leave the opener unaware of the new count.
      qor_cond_signal(gate.cond, true);  // tells the opener one more waits
      while (!gate.open) qor_cond_wait(gate.cond, &gate.mutex, -1);
      pthread_mutex_unlock(&gate.mutex);
    });
  }
  pthread_mutex_lock(&gate.mutex);
  while (gate.waiting < kWaiters) qor_cond_wait(gate.cond, &gate.mutex, -1);
  // All three waiters have counted themselves and given up the mutex inside their wait, so the
  // broadcast finds them all waiting.
  gate.open = 1;
  qor_cond_signal(gate.cond, true);
  pthread_mutex_unlock(&gate.mutex);
  for (auto &t : waiters) t.join();
}

TEST(QorCond, SignalWakesAWaiter) {
  Gate gate;
  std::thread waiter([&] {
    pthread_mutex_lock(&gate.mutex);
    while (!gate.open) qor_cond_wait(gate.cond, &gate.mutex, -1);
    // Writing 2 shows that the waiter got past the gate.
    gate.open = 2;
    pthread_mutex_unlock(&gate.mutex);
  });
  // Either thread may get the mutex first. If this one does, the signal reaches nobody, but the
  // waiter then finds open already 1 and does not wait.
  pthread_mutex_lock(&gate.mutex);
  gate.open = 1;
  qor_cond_signal(gate.cond, false);
  pthread_mutex_unlock(&gate.mutex);
  waiter.join();
  EXPECT_EQ(gate.open, 2);
}

TEST(QorCond, TimedWaitsReturnWithoutASignal) {
  Gate gate;
  pthread_mutex_lock(&gate.mutex);
  // With no thread to signal, the waits rely on their deadlines to end, including the one already
  // due at 0 ms.
  for (int timeout : {0, 1}) qor_cond_wait(gate.cond, &gate.mutex, timeout);
  // The mutex is held again after each return.
  EXPECT_EQ(pthread_mutex_trylock(&gate.mutex), EBUSY);
  pthread_mutex_unlock(&gate.mutex);
}

}  // namespace
