#include "daemon/core/client_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr uid_t kUser = 7;
constexpr uid_t kOther = 8;

ClientMemoryBounds bounds() {
  ClientMemoryBounds b;
  b.user_bytes = 1000;
  b.users_bytes = 1600;
  b.user_far_above = 2000;
  b.users_far_above = 3000;
  b.user_descriptors = 4;
  b.descriptor_bytes = 10;
  return b;
}

// The accountant never looks behind a socket: distinct addresses suffice.
class ClientMemoryTest : public testing::Test {
 protected:
  void SetUp() override { memory_.SetBounds(bounds()); }
  LoopSocket *Socket(int n) { return reinterpret_cast<LoopSocket *>(&slots_[n]); }
  static std::vector<LoopSocket *> Sorted(std::vector<LoopSocket *> sockets) {
    std::sort(sockets.begin(), sockets.end());
    return sockets;
  }
  ClientMemory memory_;
  int slots_[4] = {};
};

TEST_F(ClientMemoryTest, AUsersReadingPausesAtItsBudgetAndResumesUnderHalf) {
  memory_.Join(1, kUser, Socket(1));
  memory_.Join(2, kUser, Socket(2));
  memory_.Join(3, kOther, Socket(3));
  memory_.Sample(1, 300, 300, 0);
  EXPECT_TRUE(memory_.Settle().pause.empty());
  // A waiting request reaches the budget: every connection of that user
  // pauses, once, with one report; the other user's goes on.
  memory_.Charge(2, kUser, 400, 0);
  MemoryChanges changes = memory_.Settle();
  EXPECT_EQ(Sorted(changes.pause), (std::vector<LoopSocket *>{Socket(1), Socket(2)}));
  ASSERT_EQ(changes.reports.size(), 1u);
  EXPECT_EQ(changes.reports[0].bound, MemoryBound::kUserBytes);
  EXPECT_EQ(changes.reports[0].uid, kUser);
  EXPECT_TRUE(memory_.Settle().pause.empty());
  EXPECT_TRUE(memory_.Settle().reports.empty());
  // A new connection of the held user starts paused.
  EXPECT_TRUE(memory_.Join(4, kUser, Socket(0)));
  EXPECT_FALSE(memory_.Join(5, kOther, nullptr));
  memory_.Leave(5);
  // Under the budget but above half: still held.
  memory_.Discharge(2, kUser, 400, 0);
  EXPECT_TRUE(memory_.Settle().resume.empty());
  memory_.Sample(1, 300, 100, 0);
  changes = memory_.Settle();
  EXPECT_EQ(Sorted(changes.resume),
            Sorted({Socket(0), Socket(1), Socket(2)}));
  EXPECT_TRUE(changes.reports.empty());
}

TEST_F(ClientMemoryTest, AllUsersTogetherPauseAtTheirBudget) {
  memory_.Join(1, kUser, Socket(1));
  memory_.Join(2, kOther, Socket(2));
  memory_.Sample(1, 900, 0, 0);
  EXPECT_TRUE(memory_.Settle().pause.empty());
  memory_.Sample(2, 700, 0, 0);
  MemoryChanges changes = memory_.Settle();
  EXPECT_EQ(Sorted(changes.pause), Sorted({Socket(1), Socket(2)}));
  ASSERT_EQ(changes.reports.size(), 1u);
  EXPECT_EQ(changes.reports[0].bound, MemoryBound::kUsersBytes);
  EXPECT_EQ(changes.reports[0].uid, kUser);
  // Each user is under half its own budget, all together not yet.
  memory_.Sample(1, 450, 0, 0);
  memory_.Sample(2, 450, 0, 0);
  EXPECT_TRUE(memory_.Settle().resume.empty());
  memory_.Sample(2, 300, 0, 0);
  EXPECT_EQ(Sorted(memory_.Settle().resume), Sorted({Socket(1), Socket(2)}));
}

TEST_F(ClientMemoryTest, PassedDescriptorsCountAndWeigh) {
  memory_.Join(1, kUser, Socket(1));
  memory_.Sample(1, 0, 0, 2);
  memory_.Charge(1, kUser, 100, 1);
  EXPECT_EQ(memory_.UserDescriptors(kUser), 3u);
  EXPECT_EQ(memory_.UserBytes(kUser), 100u + 3 * 10);
  EXPECT_TRUE(memory_.Settle().pause.empty());
  memory_.Charge(1, kUser, 100, 1);
  const MemoryChanges changes = memory_.Settle();
  EXPECT_EQ(changes.pause, std::vector<LoopSocket *>{Socket(1)});
  ASSERT_EQ(changes.reports.size(), 1u);
  EXPECT_EQ(changes.reports[0].bound, MemoryBound::kUserDescriptors);
}

TEST_F(ClientMemoryTest, FarAboveTheHeaviestOpenConnectionOfThatUserCloses) {
  memory_.Join(1, kUser, Socket(1));
  memory_.Join(2, kUser, Socket(2));
  memory_.Join(3, kUser, Socket(3));
  memory_.Join(4, kOther, Socket(0));
  memory_.Sample(1, 100, 500, 0);
  memory_.Sample(2, 100, 100, 0);
  memory_.Sample(3, 100, 100, 0);
  memory_.Charge(2, kUser, 900, 0);
  MemoryReport report{};
  EXPECT_EQ(memory_.FarAbove(&report), nullptr);
  memory_.Sample(3, 100, 300, 0);
  EXPECT_EQ(memory_.FarAbove(&report), Socket(2));
  EXPECT_EQ(report.bound, MemoryBound::kUserFarAbove);
  EXPECT_EQ(report.uid, kUser);
  // Once ended it is never chosen again; its charges stay until it goes.
  memory_.Close(2);
  EXPECT_EQ(memory_.FarAbove(&report), Socket(1));
  memory_.Leave(2);
  EXPECT_EQ(memory_.UserBytes(kUser), 900u + 600 + 400);
  // Its request goes after it: the user's sum follows.
  memory_.Discharge(2, kUser, 900, 0);
  EXPECT_EQ(memory_.UserBytes(kUser), 1000u);
  EXPECT_EQ(memory_.FarAbove(&report), nullptr);
  // All users far above theirs, each under its own: the heaviest user's
  // heaviest connection.
  memory_.Sample(4, 1900, 0, 0);
  memory_.Sample(1, 100, 1300, 0);
  EXPECT_EQ(memory_.FarAbove(&report), Socket(0));
  EXPECT_EQ(report.bound, MemoryBound::kUsersFarAbove);
  EXPECT_EQ(report.uid, kOther);
}

TEST_F(ClientMemoryTest, AUserWithNothingLeftIsForgotten) {
  memory_.Join(1, kUser, Socket(1));
  memory_.Charge(1, kUser, 5000, 0);
  memory_.Settle();
  memory_.Close(1);
  memory_.Leave(1);
  EXPECT_EQ(memory_.AllBytes(), 5000u);
  memory_.Discharge(1, kUser, 5000, 0);
  EXPECT_EQ(memory_.AllBytes(), 0u);
  // Held no more: a new connection of the user is read.
  EXPECT_FALSE(memory_.Join(2, kUser, Socket(2)));
}

}  // namespace
