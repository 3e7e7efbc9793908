// Numbered waits for client answers, posted from other threads.
#include "daemon/core/reply_wait_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ipc/ipc_testing.h"

namespace {

using ipc_testing::EventCapture;

// Exercises the wait table with heap-allocated answers that carry only a number, and counts
// through the release callback which ones the table gave up. An answer returned by Wait belongs to
// the test, which deletes it. Where a second thread waits, the number is registered before that
// thread starts, so Post finds the wait whether or not the thread already sleeps.
struct Answer {
  u32 number;
};

std::atomic<int> released{0};

u32 answer_number(const void *answer) { return static_cast<const Answer *>(answer)->number; }
void answer_release(void *answer) {
  ++released;
  delete static_cast<Answer *>(answer);
}

class ReplyWaitTableTest : public ::testing::Test {
 protected:
  // The counter is global, so each fixture test has to start it from zero.
  void SetUp() override { released = 0; }
  ReplyWaitTable table{answer_number, answer_release};
};

TEST_F(ReplyWaitTableTest, NumbersRunFrom1To0xFFFFFFAndWrap) {
  EXPECT_EQ(table.Register(0), 1u);
  EXPECT_EQ(table.Wait(1, 0), nullptr);
  u32 number = 0;
  // Covers the whole range, some 16.7 million rounds. The Wait in each round removes its entry,
  // which keeps the list short and the searches quick.
  for (u32 i = 2; i <= 0xFFFFFF; ++i) {
    number = table.Register(0);
    table.Wait(number, 0);
  }
  EXPECT_EQ(number, 0xFFFFFFu);
  EXPECT_EQ(table.Register(0), 1u);
}

TEST_F(ReplyWaitTableTest, ZeroTimeoutLooksOnceAndForgetsTheWait) {
  const u32 answered = table.Register(7);
  auto *answer = new Answer{answered};
  table.Post(answer, 7, "alice");
  EXPECT_EQ(table.Wait(answered, 0), answer);
  delete answer;

  const u32 unanswered = table.Register(7);
  EXPECT_EQ(table.Wait(unanswered, 0), nullptr);
  // Both waits are gone: late answers are released at once.
  table.Post(new Answer{answered}, 7, "alice");
  table.Post(new Answer{unanswered}, 7, "alice");
  EXPECT_EQ(released.load(), 2);
}

TEST_F(ReplyWaitTableTest, AnswerAfterATimedOutWaitIsReleased) {
  const u32 number = table.Register(7);
  EXPECT_EQ(table.Wait(number, 1), nullptr);
  table.Post(new Answer{number}, 7, "alice");
  EXPECT_EQ(released.load(), 1);
}

TEST_F(ReplyWaitTableTest, ForeignUserIsRefusedWhileTheWaiterKeepsWaiting) {
  EventCapture events;
  const u32 number = table.Register(1000);
  std::atomic<void *> got{nullptr};
  std::thread waiter([&] { got = table.Wait(number, -1); });
  table.Post(new Answer{number}, 2000, "mallory");
  // Post releases a refused answer before it returns, so this holds without joining the waiter.
  EXPECT_EQ(released.load(), 1);
  ASSERT_EQ(EventCapture::ids().size(), 1u);
  EXPECT_EQ(EventCapture::ids()[0], 0x1510010Cu);
  EXPECT_NE(EventCapture::texts().size(), 0u);

  auto *answer = new Answer{number};
  table.Post(answer, 0, "privileged");  // user value 0 is always accepted
  waiter.join();
  EXPECT_EQ(got.load(), answer);
  delete answer;
}

TEST_F(ReplyWaitTableTest, ExpectedUserAnswerWakesItsWaiterOnly) {
  const u32 first = table.Register(5);
  const u32 second = table.Register(6);
  std::atomic<void *> got{nullptr};
  std::thread waiter([&] { got = table.Wait(second, -1); });
  // This may wake the waiter of second, which finds nothing under its number and sleeps again.
  table.Post(new Answer{first}, 5, "five");  // for the other wait: kept for it
  auto *answer = new Answer{second};
  table.Post(answer, 6, "six");
  waiter.join();
  EXPECT_EQ(got.load(), answer);
  delete answer;
  // The answer is already stored, so a single look is enough.
  auto *kept = static_cast<Answer *>(table.Wait(first, 0));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->number, first);
  delete kept;
}

TEST_F(ReplyWaitTableTest, StopWakesAWaiterWithoutTimeout) {
  const u32 number = table.Register(1);
  std::atomic<bool> returned{false};
  // Starts as some non-null pointer, so the null checked below must have come from Wait.
  void *got = &got;
  std::thread waiter([&] {
    got = table.Wait(number, -1);
    returned = true;
  });
  table.Stop();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(got, nullptr);
  // Would block forever if Stop woke only the waiters present at the time.
  EXPECT_EQ(table.Wait(table.Register(1), -1), nullptr);  // stopped for good
}

// Answers nobody took are released with the table.
TEST(ReplyWaitTableLifetime, LeftoverAnswersAreReleased) {
  released = 0;
  {
    // Built in an inner scope instead of the fixture, so that its destructor runs before the count
    // is checked.
    ReplyWaitTable table(answer_number, answer_release);
    const u32 number = table.Register(0);
    table.Post(new Answer{number}, 0, "x");
  }
  EXPECT_EQ(released.load(), 1);
}

}  // namespace
