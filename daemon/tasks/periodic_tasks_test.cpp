// The due rule and the schedule it gives, as pure functions of the time.
#include "daemon/tasks/periodic_tasks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PeriodicTaskDue, RuleTable) {
  struct Case {
    i64 now;
    i32 period;
    i64 last_run;
    bool due;
  } cases[] = {
      {1000, 5, 700, false},  // exactly one period: not yet
      {1001, 5, 700, true},   // more than one period
      {1000, 5, 1000, false},
      {1000, 5, 2000, false},  // last run in the future (clock set back)
      {1000, 0, 0, false},     // period 0 never runs
      {1000, 1, 939, true},
      {1000, 1, 940, false},
      {100000, 240, 100000 - 240 * 60 - 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " " + std::to_string(c.period) + " " +
                 std::to_string(c.last_run));
    EXPECT_EQ(periodic_task_due(c.now, c.period, c.last_run), c.due);
  }
}

// The times at which one task runs when the loop passes every 10 seconds
// from its registration at start on, up to start + window.
std::vector<i64> run_offsets(i32 period, i32 first, i64 window) {
  static std::vector<i64> *calls;
  static i64 current;
  std::vector<i64> offsets;
  calls = &offsets;
  const i64 start = 1700000000;
  PeriodicTaskList list;
  list.Add([] { calls->push_back(current); }, period, first, start);
  for (i64 t = 0; t <= window; t += 10) {
    current = t;
    list.RunDue(start + t, [] { return false; });
  }
  return offsets;
}

TEST(PeriodicTaskSchedule, FirstRunAfterTheDelayThenEveryPeriod) {
  struct Case {
    i32 period;
    i32 first;
    i64 window;
    std::vector<i64> offsets;
  } cases[] = {
      {5, 3, 1000, {190, 500, 810}},  // more than 180 s, then more than 300 s apart
      {5, 0, 700, {10, 320, 630}},    // first 0: the pass after the registration's second
      {1, 0, 160, {10, 80, 150}},
      {5, 6, 600, {370}},
      {60, 60, 4000, {3610}},
      {240, 17, 3000, {1030}},
      {0, 0, 1000, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.period) + "/" + std::to_string(c.first));
    EXPECT_EQ(run_offsets(c.period, c.first, c.window), c.offsets);
  }
}

std::string trail;

TEST(PeriodicTaskList, RunsInRegistrationOrderAndStopsTheWalkEarly) {
  trail.clear();
  PeriodicTaskList list;
  list.Add([] { trail += 'a'; }, 5, 0, 0);
  list.Add([] { trail += 'b'; }, 5, 0, 0);
  list.Add([] { trail += 'c'; }, 5, 0, 0);
  int checks = 0;
  list.RunDue(100, [&checks] { return ++checks == 1; });
  EXPECT_EQ(trail, "a");
  // The rest are still due; the one that ran is stamped.
  list.RunDue(110, [] { return false; });
  EXPECT_EQ(trail, "abc");
  list.RunDue(120, [] { return false; });
  EXPECT_EQ(trail, "abc");
}

TEST(PeriodicTaskAdd, NeedsTheProcessList) {
  EXPECT_EQ(periodic_task_add([] {}, 5, 0), -1);
  periodic_tasks_create();
  EXPECT_EQ(periodic_task_add([] {}, 5, 0), 0);
  periodic_tasks_free();
  EXPECT_EQ(periodic_tasks(), nullptr);
}

}  // namespace
