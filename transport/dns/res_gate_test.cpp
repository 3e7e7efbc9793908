// The reader-writer gate with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transport/dns/res_gate.h"

namespace {

struct GateDeleter {
  void operator()(res_gate *g) const { res_gate_free(g); }
};
using GatePtr = std::unique_ptr<res_gate, GateDeleter>;

// True when a slot was free (it is given back at once).
bool SlotFree(res_gate *g) {
  // A return of 0 means the probe took a slot, so it must post it back or later checks would run
  // with one slot fewer.
  if (qor_sem_trywait(g->sem) != 0) return false;
  qor_sem_post(g->sem);
  return true;
}

TEST(ResGate, NullArgumentsAreRefused) {
  GatePtr g(res_gate_create(2));
  int mode = 0;
  EXPECT_EQ(res_gate_read_lock(nullptr, &mode), -1);
  EXPECT_EQ(res_gate_read_lock(g.get(), nullptr), -1);
  EXPECT_EQ(res_gate_write_lock(nullptr, &mode), -1);
  EXPECT_EQ(res_gate_unlock(g.get(), nullptr), -1);
  res_gate_free(nullptr);
  res_gate_destroy(nullptr);
}

TEST(ResGate, UnlockReturnsSlotsByMode) {
  GatePtr g(res_gate_create(3));
  // 7 is neither mode, so the check for 1 shows that the write lock sets the word itself.
  int mode = 7;
  ASSERT_EQ(res_gate_write_lock(g.get(), &mode), 0);
  EXPECT_EQ(mode, 1);
  EXPECT_FALSE(SlotFree(g.get()));
  ASSERT_EQ(res_gate_unlock(g.get(), &mode), 0);
  EXPECT_EQ(mode, 0);
  // All three slots are back; a reader's hold takes one of them.
  int readers[3];
  for (int &m : readers) ASSERT_EQ(res_gate_read_lock(g.get(), &m), 0);
  EXPECT_FALSE(SlotFree(g.get())) << "readers are bounded by the slots";
  for (int &m : readers) ASSERT_EQ(res_gate_unlock(g.get(), &m), 0);
  EXPECT_TRUE(SlotFree(g.get()));
}

TEST(ResGate, WriterWaitsForReadersAndReadersForWriter) {
  GatePtr g(res_gate_create(4));
  int reader_mode;
  ASSERT_EQ(res_gate_read_lock(g.get(), &reader_mode), 0);

  std::atomic<bool> writer_in{false};
  std::atomic<bool> writer_release{false};
  std::thread writer([&] {
    int mode;
    res_gate_write_lock(g.get(), &mode);
    writer_in = true;
    while (!writer_release) std::this_thread::yield();
    res_gate_unlock(g.get(), &mode);
  });
  // The writer collects the three free slots and then waits for ours.
  while (SlotFree(g.get())) std::this_thread::yield();
  // Our read hold keeps one of the 4 slots, so the writer has at most 3 and cannot have returned
  // from its lock.
  EXPECT_FALSE(writer_in.load());

  ASSERT_EQ(res_gate_unlock(g.get(), &reader_mode), 0);
  while (!writer_in) std::this_thread::yield();

  // A reader arriving while the writer holds the gate waits for its unlock.
  std::atomic<bool> late_reader_in{false};
  std::thread late_reader([&] {
    int mode;
    res_gate_read_lock(g.get(), &mode);
    late_reader_in = true;
    // The writer posts its slots only after it has seen writer_release, so a reader that got
    // through must find the flag set.
    EXPECT_TRUE(writer_release.load());
    res_gate_unlock(g.get(), &mode);
  });
  // The writer still spins on writer_release and so holds the slots, whether or not the late
  // reader has started to wait.
  EXPECT_FALSE(SlotFree(g.get()));
  writer_release = true;
  writer.join();
  late_reader.join();
  EXPECT_TRUE(late_reader_in.load());
}

TEST(ResGate, ManyReadersAndWritersKeepExclusion) {
  GatePtr g(res_gate_create(3));
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        int mode;
        // Each thread writes in 60 of its 300 rounds. Adding t shifts the rounds: thread 0 writes
        // at i = 0, 5, 10, thread 1 at i = 4, 9, 14.
        if ((i + t) % 5 == 0) {
          res_gate_write_lock(g.get(), &mode);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
          writers.fetch_sub(1);
        } else {
          res_gate_read_lock(g.get(), &mode);
          // fetch_add gives the count before this reader, so 3 would mean a fourth reader inside a
          // gate of 3 slots. The count drops again before the unlock, so the next holder cannot
          // see a stale one.
          if (readers.fetch_add(1) >= 3 || writers.load() != 0) ++violations;
          readers.fetch_sub(1);
        }
        res_gate_unlock(g.get(), &mode);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
}

}  // namespace
