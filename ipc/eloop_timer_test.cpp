// The run-loop timer with a reference-counted callback argument.
#include "ipc/eloop_timer.h"

#include <gtest/gtest.h>

#include "ipc/loop_testing.h"

namespace {

// Runs a real loop, once for each value of a bool parameter, to check that a callback receives its
// argument with an extra reference, can stop its own timer, and is not called at interval 0.
class ELoopTimerTest : public loop_testing::LoopTest {};

struct Counter : RefObj {
  explicit Counter(ERunLoop *l) : loop(l) {}
  ERunLoop *loop;
  int calls = 0;
};

TEST_P(ELoopTimerTest, CallsBackWithItsArgumentAndZeroIntervalStaysUnarmed) {
  auto *counter = new Counter(loop);
  auto *timer = new ELoopTimer();
  timer->Init(
      10,
      [](ELoopTimer *t, RefObj *arg) {
        auto *c = static_cast<Counter *>(arg);
        EXPECT_EQ(c->RefCount(), 2);  // held for the call
        if (++c->calls == 3) {
          t->Stop();
          c->loop->Stop();
        }
      },
      counter);
  loop->Run();
  EXPECT_EQ(counter->calls, 3);
  EXPECT_EQ(counter->RefCount(), 1);

  // With interval 0, Start skips the restart, so only the guard's 200 ms timer can end the second
  // run and the count stays at 3.
  timer->SetInterval(0);
  timer->Start();
  auto *guard = new ELoopTimer();
  guard->Init(
      200, [](ELoopTimer *, RefObj *arg) { static_cast<Counter *>(arg)->loop->Stop(); }, counter);
  loop->Run();
  EXPECT_EQ(counter->calls, 3);  // the zero-interval timer never fired
  timer->Unref();
  guard->Unref();
  counter->Unref();
}

INSTANTIATE_TEST_SUITE_P(Loops, ELoopTimerTest, testing::Bool(), loop_testing::loop_kind_name);

}  // namespace
