// The slot pool over real System V segments: the order slots are handed
// out in, what another attachment of the segment sees, waiting takers and
// a destruction that waits for every slot.
#include "daemon/services/shm_pool.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "daemon/config/testing/event_records.h"

namespace {

// Runs the pool with 128 slots of 64 KiB, an 8 MiB segment created anew for each fixture test. The
// tests take slots through Take, give them back with shm_pool_put and compare offsets, addresses
// and the free count. Destruction waits for every slot, so a test that kept one would hang in
// TearDown instead of failing. The last test builds its own pool because creation itself must fail
// there.
constexpr int kSlots = 128;
constexpr u32 kSlotSize = 0x10000;

class Pool : public testing::Test {
 protected:
  void SetUp() override { shm_pool_init(&pool_, kSlots, kSlotSize); }
  // A test that has already destroyed the pool leaves segment null, which keeps the teardown from
  // destroying it twice.
  void TearDown() override {
    if (pool_.segment) shm_pool_destroy(&pool_);
  }
  u32 Take(void **address) {
    u32 size = kSlotSize;
    return shm_pool_get(&pool_, address, &size);
  }

  shm_pool pool_;
};

TEST_F(Pool, HandsOutSlotsInOrderInsideOneSegmentOthersCanAttach) {
  std::vector<void *> addresses(kSlots);
  for (int i = 0; i < kSlots; ++i) {
    const u32 offset = Take(&addresses[i]);
    ASSERT_EQ(offset, static_cast<u32>(i) * kSlotSize);
    ASSERT_EQ(addresses[i], pool_.base + offset);
    // Each slot is filled with its own number, 0 to 127, so the peer mapping can tell slots apart:
    // the last byte of slot 77 must read 77.
    memset(addresses[i], i, kSlotSize);
  }

  shmid_ds info;
  ASSERT_EQ(shmctl(atoi(pool_.segment_id_text), IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_segsz, static_cast<size_t>(kSlots) * kSlotSize);
  EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
  void *other = nullptr;
  qor_shm *peer = qor_shm_open(pool_.segment_id_text, 2, &other);
  ASSERT_NE(peer, nullptr);
  const u8 *seen = static_cast<const u8 *>(other);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[77 * kSlotSize + kSlotSize - 1], 77);
  EXPECT_EQ(qor_shm_close(peer), 0);

  for (void *address : addresses) EXPECT_EQ(shm_pool_put(&pool_, address), 0);
}

TEST_F(Pool, SizeIsLoweredToTheSlotOnly) {
  const struct {
    u32 asked, given;
  } cases[] = {{1, 1}, {kSlotSize - 1, kSlotSize - 1}, {kSlotSize, kSlotSize},
               {kSlotSize + 1, kSlotSize}, {0xFFFFFFFF, kSlotSize}};
  for (const auto &c : cases) {
    void *address = nullptr;
    u32 size = c.asked;
    shm_pool_get(&pool_, &address, &size);
    EXPECT_EQ(size, c.given) << c.asked;
    shm_pool_put(&pool_, address);
  }
}

// The free numbers form a stack. Address first + 0xFFFF divides down to slot 0, which lands on top
// and is taken next.
TEST_F(Pool, AReturnedSlotIsTheNextOneHandedOut) {
  void *first = nullptr, *second = nullptr, *third = nullptr;
  Take(&first);
  Take(&second);
  // Any address inside a slot names that slot.
  EXPECT_EQ(shm_pool_put(&pool_, static_cast<u8 *>(first) + kSlotSize - 1), 0);
  EXPECT_EQ(Take(&third), 0u);
  EXPECT_EQ(third, first);
  EXPECT_EQ(shm_pool_put(&pool_, nullptr), 0);
  // Slots 0 and 1 are out, so 126 remain; the null return before this must not have raised the
  // count.
  EXPECT_EQ(pool_.free_count, kSlots - 2);
  shm_pool_put(&pool_, second);
  shm_pool_put(&pool_, third);
}

TEST_F(Pool, ATakerBeyondTheLastSlotWaitsForOneToComeBack) {
  std::vector<void *> held(kSlots);
  for (void *&address : held) Take(&address);
  u32 late_offset = 0;
  void *late_address = nullptr;
  std::thread late([&] { late_offset = Take(&late_address); });
  // Slot 41 is the only free one, so the late taker gets offset 0x290000 whether it was already
  // waiting or arrives after the return.
  shm_pool_put(&pool_, held[41]);
  late.join();
  EXPECT_EQ(late_offset, 41 * kSlotSize);
  held[41] = late_address;
  for (void *address : held) shm_pool_put(&pool_, address);
}

TEST_F(Pool, DestructionWaitsForEverySlotAndRemovesTheSegment) {
  void *held = nullptr;
  Take(&held);
  const int id = atoi(pool_.segment_id_text);
  std::atomic<bool> given_back{false};
  std::atomic<bool> destroyed_after_return{false};
  std::thread destroyer([&] {
    shm_pool_destroy(&pool_);
    destroyed_after_return = given_back.load();
  });
  // Set before the slot goes back: destruction can finish only after that return, so the destroyer
  // must then read true.
  given_back = true;
  shm_pool_put(&pool_, held);
  destroyer.join();
  EXPECT_TRUE(destroyed_after_return);
  shmid_ds info;
  EXPECT_NE(shmctl(id, IPC_STAT, &info), 0);
}

TEST_F(Pool, MisuseEndsTheProcess) {
  void *address = nullptr;
  Take(&address);
  shm_pool_put(&pool_, address);
  // With all 128 slots free, one more return would overflow the stack, and the full count triggers
  // the abort.
  EXPECT_DEATH(shm_pool_put(&pool_, address), "");
  u8 outside = 0;
  EXPECT_DEATH(shm_pool_put(&pool_, &outside), "");
}

TEST(PoolCreation, NoSegmentEndsTheProcessWithStatus71) {
  shm_pool pool;
  event_records::print_on_stderr();
  // Zero slots ask for a zero-byte segment, which System V refuses to create.
  EXPECT_EXIT(shm_pool_init(&pool, 0, kSlotSize), testing::ExitedWithCode(71), "event 0x151000D9");
}

}  // namespace
