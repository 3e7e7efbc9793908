// Which tasks a scheduler runs at each check: one table of tasks, stored
// run state and checks over a settable clock in a zone with
// daylight-saving changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/tasks/sched_deferral_records.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/tasks/scheduler_testutil.h"

namespace {

using sched_test::at;
using sched_test::recorder;
using sched_test::TaskSpec;
using sched_test::wall;

// Marks a step without an event. Table tests for it before RaiseEvent, so this value is never
// raised.
constexpr int kNoEvent = -1;

// One check of a case. The steps of a case share one scheduler, so their order matters: each check
// starts from the last check and last run left by the step before.
struct Step {
  // Local time, or UTC with a trailing Z. The time-change cases need the UTC form because a local
  // hour is skipped in spring and repeated in autumn.
  const char *when;
  int raise;  // an event raised just before the check
  // True expects exactly one recorded call, a run; false expects no call of any kind.
  bool runs;
};

// One row of the table. Its stored fields become the run state that a fresh scheduler loads, so no
// case depends on another.
struct DueCase {
  const char *name;
  TaskSpec task;
  const char *stored_check;  // "" for no stored last runs
  const char *stored_run;    // "" for never
  const char *created;       // the clock at construction; "" for the first step
  // Must not be empty when created is "", because the first step then supplies the clock at
  // construction.
  std::vector<Step> steps;
};

// The default failstart type 2 makes a run missed before the first check happen at that check;
// cases that want it skipped pass 1.
TaskSpec daily(const char *time, int failstart_type = 2) {
  TaskSpec t;
  t.date_type = SCHED_DATE_DAILY;
  t.settings_time = wall(std::string("1970-01-01 ") + time);
  t.failstart_type = failstart_type;
  return t;
}

// The fields are minute, hour, day, month, year and weekday, with the year before the weekday. "0
// 10 12 * * 5" has both a day and a weekday, and either one is enough: it runs on Thursday the
// 12th and on Friday the 13th.
TaskSpec userdef(const char *expression) {
  TaskSpec t;
  t.date_type = SCHED_DATE_USER_DEFINED;
  t.userdef = expression;
  return t;
}

// Works on a copy and replaces the type that daily() set. With type 3 the seconds are the age the
// last run must have: at noon a run from 10:00 the day before is 26 hours old and passes 86400,
// while one from midnight is 12 hours old and does not.
TaskSpec with_failstart(TaskSpec t, int type, long long seconds) {
  t.failstart_type = type;
  t.failstart = seconds;
  return t;
}

// Here settings_time holds a length in seconds, not a clock time. It counts from the last run and
// the limit is inclusive: with 3600 and a run at 09:00:00, 09:59:59 is too early and 10:00:00
// runs.
TaskSpec interval(long long seconds, int failstart_type) {
  TaskSpec t;
  t.date_type = SCHED_DATE_INTERVAL;
  t.settings_time = seconds;
  t.failstart_type = failstart_type;
  return t;
}

// For events settings_time is the least number of seconds since the last run. With 100 and a run
// at 10:00:00, the event at 10:01:30 comes after 90 seconds and is refused; at 10:01:40 it runs.
TaskSpec event(int type, long long seconds = 0) {
  TaskSpec t;
  t.date_type = SCHED_DATE_EVENT;
  t.event_type = type;
  t.settings_time = seconds;
  return t;
}

// Takes the time and failstart type from daily() and then replaces the trigger type, which must
// come after that call. The days are a bit mask.
TaskSpec weekly(const char *time, int days) {
  TaskSpec t = daily(time);
  t.date_type = SCHED_DATE_WEEKLY;
  t.day_of_week = days;
  return t;
}

// The whole date counts, not just the time of day: the same day and minute a year later does not
// run.
TaskSpec once(const char *when) {
  TaskSpec t;
  t.date_type = SCHED_DATE_ONCE;
  t.settings_time = wall(when);
  return t;
}

// A disabled task still loads and counts as an entry; checks and events pass it over, but RunTask
// still runs it.
TaskSpec disabled(TaskSpec t) {
  t.enabled = 0;
  return t;
}

// A check covers the minutes begun since the last check, up to and including its own. After a
// check at 10:00:40, minute 10:01 is not due at 10:00:59, is due at 10:01:00 and is spent by
// 10:01:10. However many matches a gap holds, the task runs once.
std::vector<DueCase> due_cases() {
  // The bit position is the weekday number, so Monday, weekday 1, is the mask 2.
  const int monday = 1 << 1;
  // The failstart rule applies only to a scheduler's first check. Many cases therefore open with a
  // check that runs nothing, so that later steps test the plain calendar. With failstart 1, a
  // first check at 12:00 skips the missed 10:00, but a check at 14:00 that follows one at 08:00:10
  // runs it.
  return {
      {"daily task in its minute, once",
       daily("10:00:00", 1),
       "2024-05-06 09:59:45",
       "",
       "",
       {{"2024-05-06 09:59:55", kNoEvent, false},
        {"2024-05-06 10:00:05", kNoEvent, true},
        {"2024-05-06 10:00:15", kNoEvent, false}}},
      {"minute windows",
       userdef("1 10 * * * *"),
       "2024-05-06 10:00:40",
       "",
       "",
       {{"2024-05-06 10:00:50", kNoEvent, false},
        {"2024-05-06 10:00:59", kNoEvent, false},
        {"2024-05-06 10:01:00", kNoEvent, true},
        {"2024-05-06 10:01:10", kNoEvent, false}}},
      {"missed run skipped with failstart 1",
       daily("10:00:00", 1),
       "2024-05-06 08:30:00",
       "2024-05-05 10:00:00",
       "",
       {{"2024-05-06 12:00:00", kNoEvent, false}, {"2024-05-06 12:00:10", kNoEvent, false}}},
      {"missed run run with failstart 2",
       daily("10:00:00", 2),
       "2024-05-06 08:30:00",
       "2024-05-05 10:00:00",
       "",
       {{"2024-05-06 12:00:00", kNoEvent, true}, {"2024-05-06 12:00:10", kNoEvent, false}}},
      {"missed run with failstart 3, last run old enough",
       with_failstart(daily("10:00:00"), 3, 86400),
       "2024-05-06 08:30:00",
       "2024-05-05 10:00:00",
       "",
       {{"2024-05-06 12:00:00", kNoEvent, true}, {"2024-05-06 12:00:10", kNoEvent, false}}},
      {"missed run with failstart 3, last run too recent",
       with_failstart(daily("10:00:00"), 3, 86400),
       "2024-05-06 08:30:00",
       "2024-05-06 00:00:00",
       "",
       {{"2024-05-06 12:00:00", kNoEvent, false}}},
      {"missed run with an unknown failstart type",
       with_failstart(daily("10:00:00"), 7, 0),
       "2024-05-06 08:30:00",
       "",
       "",
       {{"2024-05-06 12:00:00", kNoEvent, false}}},
      {"a pause of the checks catches up once",
       daily("10:00:00", 1),
       "2024-05-06 08:00:00",
       "",
       "",
       {{"2024-05-06 08:00:10", kNoEvent, false},
        {"2024-05-06 14:00:00", kNoEvent, true},
        {"2024-05-06 14:00:10", kNoEvent, false}}},
      {"interval equal to its setting",
       interval(3600, 1),
       "2024-05-06 09:00:00",
       "2024-05-06 09:00:00",
       "",
       {{"2024-05-06 09:00:10", kNoEvent, false},
        {"2024-05-06 09:59:59", kNoEvent, false},
        {"2024-05-06 10:00:00", kNoEvent, true},
        {"2024-05-06 10:00:10", kNoEvent, false}}},
      {"overdue interval on the first check with failstart 1",
       interval(3600, 1),
       "2024-05-06 08:00:00",
       "2024-05-06 06:00:00",
       "",
       {{"2024-05-06 12:00:00", kNoEvent, false}, {"2024-05-06 12:00:10", kNoEvent, true}}},
      {"29 February in 2024",
       userdef("0 10 29 2 * *"),
       "2024-02-29 09:59:40",
       "",
       "",
       {{"2024-02-29 09:59:50", kNoEvent, false},
        {"2024-02-29 10:00:00", kNoEvent, true},
        {"2024-02-29 10:00:10", kNoEvent, false}}},
      {"29 February never in 2100, again in 2104",
       userdef("0 10 29 2 * *"),
       "2100-02-28 09:00:00",
       "",
       "",
       {{"2100-02-28 09:00:10", kNoEvent, false},
        {"2100-03-01 12:00:00", kNoEvent, false},
        {"2104-03-01 12:00:00", kNoEvent, true}}},
      {"user-defined Monday in March after a check in January",
       userdef("0 10 * 3 * 1"),
       "2020-01-15 10:00:00",
       "",
       "",
       {{"2020-01-15 10:00:10", kNoEvent, false},
        {"2020-03-02 10:00:30", kNoEvent, true},
        {"2020-03-03 10:00:30", kNoEvent, false},
        {"2020-03-09 10:00:30", kNoEvent, true}}},
      {"user-defined day or weekday",
       userdef("0 10 12 * * 5"),
       "2024-09-10 12:00:00",
       "",
       "",
       {{"2024-09-10 12:00:10", kNoEvent, false},
        {"2024-09-11 12:00:00", kNoEvent, false},
        {"2024-09-12 12:00:00", kNoEvent, true},
        {"2024-09-13 12:00:00", kNoEvent, true},
        {"2024-09-14 12:00:00", kNoEvent, false}}},
      {"user-defined year 2500 never matches",
       userdef("0 10 * * 2500 *"),
       "2024-05-06 09:00:00",
       "",
       "",
       {{"2024-05-06 09:00:10", kNoEvent, false}, {"2499-12-31 23:00:00", kNoEvent, false}}},
      {"weekly on Monday",
       weekly("10:00:00", monday),
       "2024-05-05 09:59:50",
       "",
       "",
       {{"2024-05-05 10:00:05", kNoEvent, false}, {"2024-05-06 10:00:05", kNoEvent, true}}},
      {"once at its minute only",
       once("2024-05-06 10:00:00"),
       "2024-05-06 09:59:40",
       "",
       "",
       {{"2024-05-06 09:59:50", kNoEvent, false},
        {"2024-05-06 10:00:05", kNoEvent, true},
        {"2025-05-06 10:00:05", kNoEvent, false}}},
      {"the spring change day keeps 03:00 once",
       daily("03:00:00", 1),
       "2024-03-31 01:59:35",
       "",
       "",
       {{"2024-03-31 01:59:45", kNoEvent, false},
        {"2024-03-31 00:59:55Z", kNoEvent, false},
        {"2024-03-31 01:00:05Z", kNoEvent, true},
        {"2024-03-31 01:00:15Z", kNoEvent, false}}},
      {"the autumn change day keeps 04:00 once",
       daily("04:00:00", 1),
       "2024-10-27 00:59:35Z",
       "",
       "",
       {{"2024-10-27 00:59:45Z", kNoEvent, false},
        {"2024-10-27 01:00:05Z", kNoEvent, false},
        {"2024-10-27 04:00:05", kNoEvent, true},
        {"2024-10-27 04:00:15", kNoEvent, false}}},
      {"no stored last runs: nothing before creation",
       daily("10:00:00", 2),
       "",
       "",
       "2024-05-06 10:30:00",
       {{"2024-05-06 10:30:10", kNoEvent, false}, {"2024-05-07 10:00:05", kNoEvent, true}}},
      {"disabled task",
       disabled(daily("10:00:00")),
       "2024-05-06 09:59:55",
       "",
       "",
       {{"2024-05-06 10:00:05", kNoEvent, false}}},
      {"event 2 at a start on the day of its last run",
       event(SCHED_EVENT_FIRST_START_OF_DAY),
       "",
       "2024-05-06 01:00:00Z",
       "",
       {{"2024-05-06 20:00:00Z", SCHED_EVENT_SCANNER_START, false}}},
      {"event 2 at the first start of a new day",
       event(SCHED_EVENT_FIRST_START_OF_DAY),
       "",
       "2024-05-05 23:00:00Z",
       "",
       {{"2024-05-06 00:30:00Z", SCHED_EVENT_SCANNER_START, true},
        {"2024-05-06 00:30:10Z", SCHED_EVENT_SCANNER_START, false}}},
      {"event 2 raised itself",
       event(SCHED_EVENT_FIRST_START_OF_DAY),
       "",
       "2024-05-06 01:00:00Z",
       "",
       {{"2024-05-06 20:00:00Z", SCHED_EVENT_FIRST_START_OF_DAY, true}}},
      {"event task waits for its event and its interval",
       event(SCHED_EVENT_MODULES_UPDATED, 100),
       "",
       "2024-05-06 10:00:00",
       "",
       {{"2024-05-06 10:01:00", kNoEvent, false},
        {"2024-05-06 10:01:30", SCHED_EVENT_MODULES_UPDATED, false},
        {"2024-05-06 10:01:40", SCHED_EVENT_MODULES_UPDATED, true},
        {"2024-05-06 10:05:00", SCHED_EVENT_SCANNER_START, false}}},
  };
}

// Builds the array that LoadLastRuns reads: id 0 carries the last check, the task's own id its
// last run. The caller owns the result.
json_t *stored_runs(const DueCase &c) {
  // Null stands for no stored state at all. With only a last run stored, the last check stays 0 on
  // loading and becomes the creation time.
  if (!*c.stored_check && !*c.stored_run) return nullptr;
  json_t *runs = json_array();
  if (*c.stored_check)
    json_array_append_new(runs, json_pack("{s:i, s:I}", "task_id", 0, "time", at(c.stored_check)));
  // The task's id must not be 0 here, or loading would take this element for the last check.
  if (*c.stored_run)
    json_array_append_new(runs,
                          json_pack("{s:i, s:I}", "task_id", c.task.id, "time", at(c.stored_run)));
  return runs;
}

class SchedulerDue : public sched_test::SchedulerTest {};

// Each case stores its run state, sets the clock, builds a scheduler and then walks its steps,
// comparing the recorded calls after every check.
TEST_F(SchedulerDue, Table) {
  for (const DueCase &c : due_cases()) {
    SCOPED_TRACE(c.name);
    // Must come before make_scheduler, since the run state is loaded during construction.
    sched_test::store_last_runs(stored_runs(c));
    // Loading cuts stored times later than this clock down to it, and uses it as the last check
    // when none is stored. Created at 10:30 without stored runs, a daily 10:00 task is therefore
    // not overdue that day, even with failstart 2.
    recorder().now = at(*c.created ? c.created : c.steps.front().when);
    Scheduler *scheduler = sched_test::make_scheduler(json_pack("[o]", task_json(c.task)));
    // Entry(0) is read below, so a rejected task has to end the test here.
    ASSERT_EQ(scheduler->Count(), 1);
    for (const Step &step : c.steps) {
      recorder().now = at(step.when);
      // The event has to be raised first, because it is the following check that acts on it.
      if (step.raise != kNoEvent) scheduler->RaiseEvent(step.raise);
      scheduler->Check(recorder().now);
      // Take also empties the recorder, so each step sees only its own calls.
      const std::vector<sched_test::Call> calls = recorder().Take();
      EXPECT_EQ(calls.size(), step.runs ? 1u : 0u) << step.when;
      // EXPECT_EQ does not stop the test, so the size is tested again before calls[0] is read.
      if (step.runs && calls.size() == 1) {
        EXPECT_EQ(calls[0].what, "run");
        EXPECT_FALSE(calls[0].with_environment);
        // The last run is the time of the check, not the minute that was due: a 10:00 task caught
        // up at 14:00 records 14:00.
        EXPECT_EQ(scheduler->Entry(0).last_run.load(), recorder().now);
      }
      EXPECT_TRUE(scheduler->CheckDone());
      // The last check moves on even when nothing ran; otherwise the same minutes would be looked
      // at again.
      EXPECT_EQ(scheduler->LastCheck(), recorder().now);
    }
    scheduler->Unref();
  }
}

// Six of the seven tasks are bad, each in its own way. Each must be reported during construction
// without keeping the good one, placed last, from loading.
TEST_F(SchedulerDue, RejectedTasksAreReportedAndTheOthersLoad) {
  sched_test::store_last_runs(nullptr);
  recorder().now = at("2024-05-06 09:59:50");
  // Zero seconds is refused for an interval task, although an event task may have it.
  TaskSpec zero_interval = interval(0, 2);
  zero_interval.id = 3;
  // Minute 61 lies outside the 0 to 59 of an hour.
  TaskSpec bad_expression = userdef("61 * * * * *");
  bad_expression.id = 4;
  TaskSpec unknown_trigger;
  unknown_trigger.id = 5;
  unknown_trigger.date_type = 9;
  // Its day and time, 4 July 08:15, are probed again below against the daily task that does load.
  TaskSpec far_once = once("2600-07-04 08:15:00");
  far_once.id = 6;
  TaskSpec kept = daily("10:00:00");
  kept.id = 7;
  json_t *missing_key = task_json(kept);
  // json_object_get returns a borrowed reference, so the key is removed from missing_key itself
  // and nothing needs releasing.
  json_object_del(json_object_get(missing_key, "trigger"), "failstart");
  json_t *wrong_type = task_json(kept);
  json_object_set_new(wrong_type, "task_id", json_string("7"));
  // The "o" format takes over each reference, so the task objects must not be released or used
  // after this call.
  Scheduler *scheduler = sched_test::make_scheduler(
      json_pack("[o, o, o, o, o, o, o]", task_json(zero_interval), task_json(bad_expression),
                task_json(unknown_trigger), missing_key, task_json(far_once), wrong_type,
                task_json(kept)));

  const std::vector<sched_test::Call> calls = recorder().Take();
  ASSERT_EQ(calls.size(), 6u);
  // In list order. A task whose members cannot be unpacked is reported as -1, even when, as in
  // missing_key, its id is readable.
  const i64 rejected_ids[] = {3, 4, 5, -1, 6, -1};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, "rejected");
    EXPECT_EQ(calls[i].task, rejected_ids[i]) << i;
    EXPECT_EQ(calls[i].reason, SCHED_TASK_REJECTED_REASON);
  }
  ASSERT_EQ(scheduler->Count(), 1);
  EXPECT_EQ(scheduler->Entry(0).task.task_id, 7);
  // Nothing of the rejected once task's time is left in the daily one's:
  // it matches 10:00 on every day and no other minute.
  scheduler->Check(at("2024-05-06 09:59:55"));
  // The gap holds 59 days with a 10:00, from 6 May to 3 July, and still gives a single run.
  scheduler->Check(at("2024-07-04 08:14:30"));
  EXPECT_EQ(recorder().Take().size(), 1u);  // 10:00 on the days between
  scheduler->Check(at("2024-07-04 08:15:30"));
  EXPECT_TRUE(recorder().Take().empty());
  scheduler->Check(at("2024-07-04 10:00:01"));
  EXPECT_EQ(recorder().Take().size(), 1u);
  scheduler->Unref();
}

// Without tasks there is nothing to run, but the last check and the deferrals must still be loaded
// rather than left at their defaults.
TEST_F(SchedulerDue, EmptyTaskListStillLoadsRunStateAndDeferrals) {
  recorder().now = at("2024-05-06 09:30:00");
  sched_test::store_last_runs(json_pack("[{s:i, s:I}]", "task_id", 0, "time", at("2024-05-06 09:00:00")));
  // These 36 bytes make exactly one record, as the count below confirms.
  recorder().file.assign(36, 0);
  recorder().file[4] = 9;  // deferral id 9
  Scheduler *scheduler = sched_test::make_scheduler(json_array());
  EXPECT_EQ(scheduler->Count(), 0);
  // The stored 09:00, not the creation time of 09:30, which would apply only if none were stored.
  EXPECT_EQ(scheduler->LastCheck(), at("2024-05-06 09:00:00"));
  ASSERT_EQ(scheduler->Deferrals().size(), 1u);
  EXPECT_EQ(scheduler->Deferrals()[0].deferral_id, 9u);
  scheduler->Unref();
}

TEST_F(SchedulerDue, ReloadCarriesRunStateAndDropsRaisedEvents) {
  sched_test::store_last_runs(nullptr);
  recorder().now = at("2024-05-06 09:00:00");
  TaskSpec update = event(SCHED_EVENT_MODULES_UPDATED);
  update.id = 2;
  TaskSpec nightly = daily("10:00:00", 1);
  nightly.id = 8;
  Scheduler *old = sched_test::make_scheduler(json_pack("[o, o]", task_json(update), task_json(nightly)));
  // Uses up the first check, so that the 10:00 run below does not fall under failstart 1.
  old->Check(at("2024-05-06 09:59:55"));
  old->Check(at("2024-05-06 10:00:05"));
  ASSERT_EQ(recorder().Take().size(), 1u);
  // Raised but not followed by a check, so it is still pending when the new scheduler takes over.
  old->RaiseEvent(SCHED_EVENT_MODULES_UPDATED);

  // The new settings reorder the tasks and add one.
  TaskSpec added = daily("11:00:00", 1);
  added.id = 9;
  recorder().now = at("2024-05-06 10:00:30");
  Scheduler *built = sched_test::make_scheduler(
      json_pack("[o, o, o]", task_json(added), task_json(nightly), task_json(update)));
  // Has to come before the old scheduler's reference is dropped. It carries over the last check,
  // the last runs and the fact that a first check was done.
  built->CopyRunState(old);
  old->Unref();
  EXPECT_TRUE(built->CheckDone());
  // Without the copy this would be the creation time, 10:00:30.
  EXPECT_EQ(built->LastCheck(), at("2024-05-06 10:00:05"));
  // The added task has no counterpart in the old scheduler, so it stays at 0, never run.
  EXPECT_EQ(built->Entry(0).last_run.load(), 0);
  EXPECT_EQ(built->Entry(1).last_run.load(), at("2024-05-06 10:00:05"));
  built->Check(at("2024-05-06 10:00:35"));
  EXPECT_TRUE(recorder().Take().empty()) << "the raised event went with the old scheduler";
  // The first check is behind it: the 11:00 task of the new settings runs
  // without the missed-run rule.
  built->Check(at("2024-05-06 11:30:00"));
  const std::vector<sched_test::Call> calls = recorder().Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].task, 9);
  built->Unref();
}

// Two ways to start a task outside a check: ServeEvent names the tasks for its caller to run,
// while RunTask runs one itself. Both set the last run.
TEST_F(SchedulerDue, ServedEventsAndRunRequests) {
  sched_test::store_last_runs(nullptr);
  recorder().now = at("2024-05-06 09:00:00");
  TaskSpec found = event(7);
  found.id = 11;
  TaskSpec off = disabled(event(7));
  off.id = 12;
  TaskSpec other = event(6);
  other.id = 13;
  TaskSpec plain = daily("10:00:00");
  plain.id = 14;
  Scheduler *scheduler = sched_test::make_scheduler(json_pack(
      "[o, o, o, o]", task_json(found), task_json(off), task_json(other), task_json(plain)));
  // Moves the clock away from the creation time, so that a changed last run can be told from an
  // unchanged last check.
  recorder().now = at("2024-05-06 09:30:00");
  // Task 12 listens to the same event but is disabled, and task 13 listens to another. The braces
  // make a vector holding the one id 11, not eleven elements.
  EXPECT_EQ(scheduler->ServeEvent(7), std::vector<u32>{11});
  EXPECT_EQ(scheduler->Entry(0).last_run.load(), recorder().now);
  // Serving an event is not a check: the time already covered and the first-check rule stay as
  // they were.
  EXPECT_EQ(scheduler->LastCheck(), at("2024-05-06 09:00:00"));
  EXPECT_FALSE(scheduler->CheckDone());
  EXPECT_TRUE(scheduler->ServeEvent(16).empty());
  EXPECT_TRUE(recorder().Take().empty()) << "the caller runs served tasks";

  // An unknown id gives -1 and records no call, which is why only two calls are counted below.
  EXPECT_EQ(scheduler->RunTask(99), -1);
  EXPECT_EQ(scheduler->RunTask(14, SchedulerEnvironment{{"AV_STATUS", "x"}}), 0);
  // A direct request runs even a disabled task.
  EXPECT_EQ(scheduler->RunTask(12), 0);
  const std::vector<sched_test::Call> calls = recorder().Take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].task, 14);
  EXPECT_TRUE(calls[0].with_environment);
  EXPECT_EQ(calls[1].task, 12);
  EXPECT_FALSE(calls[1].with_environment);
  EXPECT_EQ(scheduler->Entry(3).last_run.load(), recorder().now);
  scheduler->Unref();
}

}  // namespace

namespace {

// Stored times come from outside: the extremes of the range must neither
// overflow nor match a calendar.
TEST_F(SchedulerDue, StoredTimesAtTheEndsOfTheRange) {
  // On loading, INT64_MAX is cut down to the current time, for the last check as well as for task
  // 2, while INT64_MIN is already below it and stays as it is.
  sched_test::store_last_runs(json_pack("[{s:i, s:I}, {s:i, s:I}, {s:i, s:I}]", "task_id", 0,
                                        "time", json_int_t{INT64_MAX}, "task_id", 1, "time",
                                        json_int_t{INT64_MIN}, "task_id", 2, "time",
                                        json_int_t{INT64_MAX}));
  const std::vector<SchedDeferral> file = {
      {1, 1, SCHED_DEFERRAL_SCHEDULED, INT64_MIN, INT64_MAX, INT64_MAX},
      {1, 2, SCHED_DEFERRAL_REQUESTED, INT64_MAX, INT64_MIN, INT64_MIN}};
  // The deferral file has to be filled before the scheduler is built, since construction loads it.
  for (const SchedDeferral &record : file) sched_deferral_encode(record, &recorder().file);
  recorder().now = at("2024-05-06 10:00:00");
  TaskSpec daily_task = daily("10:00:00");
  daily_task.id = 1;
  TaskSpec interval_task = interval(60, 2);
  interval_task.id = 2;
  Scheduler *scheduler = sched_test::make_scheduler(
      json_pack("[o, o]", task_json(daily_task), task_json(interval_task)));
  // The stored last check was cut to this same second, so the 10:00 minute is already covered and
  // the interval has run for 0 of its 60 seconds. Only the deferral can act.
  scheduler->Check(recorder().now);
  // The expired record runs; the other waits for an answer beyond reach.
  std::vector<sched_test::Call> calls = recorder().Take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "notice");
  EXPECT_EQ(calls[1].what, "run");
  // The record that ran is gone from the list and the waiting one remains.
  EXPECT_EQ(scheduler->Deferrals().size(), 1u);
  // Ten seconds later the interval is still short of 60 and the remaining deferral still waits, so
  // no call is expected.
  scheduler->Check(at("2024-05-06 10:00:10"));
  calls = recorder().Take();
  EXPECT_TRUE(calls.empty());
  scheduler->Unref();
}

}  // namespace
