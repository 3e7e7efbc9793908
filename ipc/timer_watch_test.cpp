/*
 * Drives run-loop timers through dispatches at chosen times and checks when they fire, which time
 * they are given and what expiry the loop is left with. Started creates a timer and moves its
 * expiry to a chosen start, DispatchTimersAt then plays the clock, and on_fire records the time it
 * was passed in a Fired. The timer keeps a bare pointer to that Fired, so the Fired must outlive
 * it. Each test ends by unregistering its timers before the last Unref.
 */
#include "ipc/timer_watch.h"

#include <gtest/gtest.h>

#include <vector>

#include "ipc/mono_time.h"
#include "ipc/run_loop.h"

namespace {

// Timer dispatches are driven with chosen times, so no test waits on a clock.
class TimerTest : public testing::Test {
 protected:
  void SetUp() override { loop = run_loop_get(1); }

  struct Fired {
    std::vector<timespec> nows;
    ETimerWatch *self = nullptr;
    bool stop_self = false;
  };

  static void on_fire(void *user, const timespec *now) {
    auto *f = static_cast<Fired *>(user);
    f->nows.push_back(*now);
    if (f->stop_self) f->self->Stop();
  }

  ETimerWatch *Started(u64 interval_ms, Fired *fired, timespec armed_at) {
    auto *timer = new ETimerWatch(interval_ms, on_fire, fired);
    fired->self = timer;
    timer->Start();
    // Start armed the timer from the real clock; this replaces that expiry with armed_at plus the
    // interval.
    timer->Rearm(armed_at);
    return timer;
  }

  static void Drop(ETimerWatch *timer) {
    timer->Unregister();
    // Unregister gave up the loop's reference, and this one is the creator's.
    timer->Unref();
  }

  ERunLoop *loop = nullptr;
};

TEST_F(TimerTest, FiresOnlyAfterExpiryAndRearmsFromTheDispatch) {
  Fired fired;
  ETimerWatch *timer = Started(1000, &fired, {10, 0});
  EXPECT_TRUE(timespec_equal(timer->NextExpiry(), {11, 0}));

  // One nanosecond short of the expiry.
  loop->DispatchTimersAt({10, 999999999});
  loop->DispatchTimersAt({11, 0});  // equal is not yet due
  EXPECT_TRUE(fired.nows.empty());
  EXPECT_TRUE(loop->HasNextExpiry());
  EXPECT_TRUE(timespec_equal(loop->NextExpiry(), {11, 0}));

  loop->DispatchTimersAt({11, 250000000});
  ASSERT_EQ(fired.nows.size(), 1u);
  EXPECT_TRUE(timespec_equal(fired.nows[0], {11, 250000000}));
  // Counted from the dispatch at 11.25 s and not from the expiry at 11 s, so the next one is 12.25
  // s.
  EXPECT_TRUE(timespec_equal(timer->NextExpiry(), {12, 250000000}));
  EXPECT_TRUE(timespec_equal(loop->NextExpiry(), {12, 250000000}));

  // A busy loop makes up no missed periods: one call per dispatch.
  loop->DispatchTimersAt({20, 0});
  EXPECT_EQ(fired.nows.size(), 2u);
  EXPECT_TRUE(timespec_equal(timer->NextExpiry(), {21, 0}));
  Drop(timer);
}

TEST_F(TimerTest, TimersDueTogetherSeeTheSameNow) {
  Fired a, b, later;
  ETimerWatch *ta = Started(100, &a, {1, 0});
  ETimerWatch *tb = Started(300, &b, {1, 0});
  ETimerWatch *tl = Started(5000, &later, {1, 0});
  // The expiries are 1.1 s, 1.3 s and 6 s, so two timers are due at 1.5 s.
  loop->DispatchTimersAt({1, 500000000});
  ASSERT_EQ(a.nows.size(), 1u);
  ASSERT_EQ(b.nows.size(), 1u);
  EXPECT_TRUE(later.nows.empty());
  EXPECT_TRUE(timespec_equal(a.nows[0], b.nows[0]));
  // The earliest expiry over all armed timers bounds the next wait.
  EXPECT_TRUE(timespec_equal(loop->NextExpiry(), {1, 600000000}));
  Drop(ta);
  Drop(tb);
  Drop(tl);
}

TEST_F(TimerTest, ZeroIntervalIsRegisteredButNeverArmed) {
  Fired fired;
  auto *timer = new ETimerWatch(0, on_fire, &fired);
  timer->Start();
  EXPECT_TRUE(timer->IsRegistered());
  EXPECT_EQ(timer->Flags() & ETIMER_ARMED, 0u);
  // The expiry is still {0, 0}, long past, so the missing armed flag is what holds the timer back.
  loop->DispatchTimersAt({1000000, 0});
  EXPECT_TRUE(fired.nows.empty());
  EXPECT_FALSE(loop->HasNextExpiry());

  timer->SetInterval(5);
  timer->Restart();
  EXPECT_NE(timer->Flags() & ETIMER_ARMED, 0u);
  timer->Rearm({1, 0});
  loop->DispatchTimersAt({2, 0});
  EXPECT_EQ(fired.nows.size(), 1u);
  Drop(timer);
}

TEST_F(TimerTest, StoppedTimersLeaveNoExpiry) {
  Fired fired;
  fired.stop_self = true;  // stops itself in its callback
  ETimerWatch *timer = Started(10, &fired, {1, 0});
  loop->DispatchTimersAt({2, 0});
  EXPECT_EQ(fired.nows.size(), 1u);
  // Fire still moved the expiry on after the callback, to 2.01 s, but without the flag it counts
  // for nothing at 3 s.
  EXPECT_EQ(timer->Flags() & ETIMER_ARMED, 0u);
  loop->DispatchTimersAt({3, 0});
  EXPECT_EQ(fired.nows.size(), 1u);
  EXPECT_FALSE(loop->HasNextExpiry());

  timer->Unregister();
  EXPECT_FALSE(timer->IsRegistered());
  EXPECT_EQ(timer->RefCount(), 1);  // the loop's reference went with it
  loop->DispatchTimersAt({4, 0});
  EXPECT_FALSE(loop->HasNextExpiry());
  timer->Unref();
}

}  // namespace
