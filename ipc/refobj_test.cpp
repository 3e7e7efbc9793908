/*
 * Checks when reference-counted objects die and who owns each reference, both alone and inside a
 * holder. Probe objects add to a shared counter in their destructor, and the tests compare it with
 * the expected number after each Unref, Set or Exchange. Two tests repeat this with several
 * threads and read the final numbers only after joining them.
 */
#include "ipc/refobj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts destructions so tests can see exactly when an object goes.
class Probe : public RefObj {
 public:
  explicit Probe(std::atomic<int> *destroyed) : destroyed_(destroyed) {}
  // Reaches the protected count, so a test can set up a state that correct calls never produce.
  void ForceCount(i32 count) { refcount.store(count); }

 private:
  ~Probe() override { ++*destroyed_; }
  std::atomic<int> *destroyed_;
};

TEST(RefObj, LastUnrefDestroysAndReportsIt) {
  std::atomic<int> destroyed{0};
  auto *obj = new Probe(&destroyed);
  EXPECT_EQ(obj->RefCount(), 1);
  obj->Ref();
  EXPECT_FALSE(obj->Unref());
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(obj->RefCount(), 1);
  EXPECT_TRUE(obj->Unref());
  EXPECT_EQ(destroyed, 1);
}

TEST(RefObj, ConcurrentRefAndUnrefKeepTheCount) {
  std::atomic<int> destroyed{0};
  auto *obj = new Probe(&destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([obj] {
      for (int i = 0; i < 10000; ++i) {
        obj->Ref();
        obj->Unref();
      }
    });
  }
  for (auto &t : threads) t.join();
  // The 40000 pairs cancel out. The creator's reference is held throughout, so no thread can bring
  // the count to 0.
  EXPECT_EQ(obj->RefCount(), 1);
  EXPECT_TRUE(obj->Unref());
  EXPECT_EQ(destroyed, 1);
}

TEST(RefObjDeathTest, UnrefBelowZeroAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::atomic<int> destroyed{0};
  auto *obj = new Probe(&destroyed);
  obj->ForceCount(0);
  EXPECT_DEATH(obj->Unref(), "");
  // The death happened in a child process, so here the count is still 0. Back at 1, the object can
  // be released normally.
  obj->ForceCount(1);
  obj->Unref();
}

TEST(RefCounter, GetSetExchangeCountReferences) {
  std::atomic<int> destroyed{0};
  auto *holder = new RefCounter;
  EXPECT_EQ(holder->Get(), nullptr);

  auto *a = new Probe(&destroyed);
  holder->Set(a);  // the creator's reference moves into the holder
  EXPECT_EQ(a->RefCount(), 1);

  RefObj *got = holder->Get();
  EXPECT_EQ(got, a);
  EXPECT_EQ(a->RefCount(), 2);
  got->Unref();

  holder->Set(a);  // already held: no count changes
  EXPECT_EQ(a->RefCount(), 1);

  auto *b = new Probe(&destroyed);
  RefObj *old = holder->Exchange(b);
  EXPECT_EQ(old, a);
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(b->RefCount(), 1);
  old->Unref();
  EXPECT_EQ(destroyed, 1);

  holder->Set(nullptr);  // releases b
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(holder->Get(), nullptr);

  holder->Set(new Probe(&destroyed));
  delete holder;  // releases the held object exactly once
  EXPECT_EQ(destroyed, 3);
}

TEST(RefCounter, ReadersKeepTheOldObjectAcrossASwap) {
  std::atomic<int> destroyed{0};
  RefCounter holder;
  holder.Set(new Probe(&destroyed));
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&holder] {
      for (int i = 0; i < 2000; ++i) {
        RefObj *obj = holder.Get();
        // The holder is filled before the threads start and only ever swapped, so it is never seen
        // empty.
        ASSERT_NE(obj, nullptr);
        EXPECT_GE(obj->RefCount(), 1);
        obj->Unref();
      }
    });
  }
  for (int i = 0; i < 200; ++i) holder.Set(new Probe(&destroyed));
  for (auto &t : readers) t.join();
  // 201 objects were made and 200 replaced. The last one is still in the holder, and the joined
  // readers hold none.
  EXPECT_EQ(destroyed, 200);
}

}  // namespace
