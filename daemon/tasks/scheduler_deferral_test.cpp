// The deferral queue over a settable clock: announcements, answers,
// reminders, deadlines, the first check after a restart, and the records
// of the deferral file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/tasks/sched_deferral_records.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/tasks/scheduler_testutil.h"

namespace {

using sched_test::recorder;
using sched_test::TaskSpec;

constexpr const char *kDay = "2024-05-06 ";

// A time of the test day ("HH:MM:SS"), or a plain number.
i64 when(const std::string &text) {
  // The colon decides: "10:02:00" becomes a time on the test day, while "0" and "-5" pass through
  // as plain numbers for the answers that must change nothing.
  return text.find(':') == std::string::npos ? std::stoll(text) : sched_test::at(kDay + text);
}

std::string shown(i64 t) {
  // Small values, above all the 0 of a missing answer or deadline, print as numbers. Times of the
  // test day lie well above this limit and print as local HH:MM:SS.
  if (t < 1000000000) return std::to_string(t);
  const time_t value = static_cast<time_t>(t);
  tm broken;
  localtime_r(&value, &broken);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &broken);
  return text;
}

// Turns recorded calls into the strings the table expects. A notice shows deferral id, task id,
// answer and deadline, so "notice 0 5 0 10:05:00" is deferral 0 of task 5, unanswered, due by
// 10:05:00. Other calls show their name and the task id.
std::vector<std::string> shown(const std::vector<sched_test::Call> &calls) {
  std::vector<std::string> out;
  for (const sched_test::Call &c : calls) {
    if (c.what == "notice")
      out.push_back("notice " + std::to_string(c.deferral) + " " + std::to_string(c.task) + " " +
                    shown(c.answer) + " " + shown(c.deadline));
    else
      out.push_back(c.what + " " + std::to_string(c.task));
  }
  return out;
}

// One action at one clock time, with what must follow from it. calls lists just the callbacks made
// during this step, in order, so an empty list demands silence.
struct Step {
  const char *at;
  char op;            // 'C' check, 'A' answer (deferral id, time), 'R' run now (task id)
  u32 id;             // deferral or task id
  const char *value;  // the answer
  int result;         // of an answer or a run request
  std::vector<std::string> calls;
  size_t queued;  // records in the queue afterwards
};

// A whole run of one scheduler: file holds the deferral records it starts from, stored_check the
// last check it loads, and the steps then share its state, each relying on the ones before.
struct DeferCase {
  const char *name;
  TaskSpec task;
  std::vector<SchedDeferral> file;
  const char *stored_check;
  std::vector<Step> steps;
};

// A daily task at 10:00 that may be put off for 5 minutes, so a notice at 10:00:00 names the
// deadline 10:05:00. failstart_type matters only at the first check, which is why the cases built
// on this task begin with a check at 09:59:50 that finds nothing due.
TaskSpec deferred_daily(int failstart_type = 2) {
  TaskSpec t;
  t.id = 5;
  t.date_type = SCHED_DATE_DAILY;
  t.settings_time = sched_test::wall("1970-01-01 10:00:00");
  t.max_defer = 5;
  t.failstart_type = failstart_type;
  return t;
}

// Due again 60 s after its last run. Waiting does not move the last run, so the task stays due at
// every check until its record is resolved. In the table, it is queued at 09:59:50 and runs at
// 10:00:30; the separate request runs at 10:01:05. The check at 10:02:00 comes after 55 s and does
// nothing, the one at 10:02:10 after 65 s and queues deferral 2.
TaskSpec deferred_interval() {
  TaskSpec t = deferred_daily();
  t.date_type = SCHED_DATE_INTERVAL;
  t.settings_time = 60;
  return t;
}

// Without a date type the checks are not expected to queue this task, so its records come from the
// file or from a run-now request and the restart cases stay free of others.
TaskSpec deferred_on_request(int failstart_type) {
  TaskSpec t = deferred_daily(failstart_type);
  t.date_type = SCHED_DATE_NONE;
  return t;
}

// Three records as a restart at 10:00:00 finds them: one for task 99, which the settings no longer
// have, one for task 5 whose deadline passed at 09:00:00, and one for task 5 still open until
// 12:00:00 but announced at 09:58:00, more than the waiting time ago. The highest id, 6, makes the
// next new one 7.
std::vector<SchedDeferral> restart_file() {
  return {{99, 4, SCHED_DEFERRAL_SCHEDULED, 0, 0, when("09:00:00")},
          {5, 5, SCHED_DEFERRAL_REQUESTED, when("08:56:00"), 0, when("09:00:00")},
          {5, 6, SCHED_DEFERRAL_SCHEDULED, when("09:58:00"), 0, when("12:00:00")}};
}

// The expected times follow from a 30 s wait and strict comparisons, so a check exactly on a limit
// does nothing yet. In the second case the postponement ends at 10:02:00 and that check is silent;
// 10:02:10 sends the reminder. At 10:02:40 the answer's wait is over, but the reminder's ends just
// then, so the run comes at 10:02:50. In the deadline case the answer 11:00:00 lies beyond
// 10:05:00, and the check at 10:05:10 runs the task all the same.
std::vector<DeferCase> defer_cases() {
  return {
      {"nobody answers: the task runs after the wait",
       deferred_daily(),
       {},
       "09:59:40",
       {{"09:59:50", 'C', 0, "", 0, {}, 0},
        {"10:00:00", 'C', 0, "", 0, {"notice 0 5 0 10:05:00"}, 1},
        {"10:00:30", 'C', 0, "", 0, {}, 1},
        {"10:00:40", 'C', 0, "", 0, {"notice 0 5 0 0", "run 5"}, 0},
        {"10:00:50", 'C', 0, "", 0, {}, 0}}},
      {"a postponement, its reminder, then the run",
       deferred_daily(),
       {},
       "09:59:40",
       {{"09:59:50", 'C', 0, "", 0, {}, 0},
        {"10:00:00", 'C', 0, "", 0, {"notice 0 5 0 10:05:00"}, 1},
        {"10:00:10", 'A', 0, "10:02:00", 0, {"notice 0 5 10:02:00 0"}, 1},
        {"10:00:40", 'C', 0, "", 0, {}, 1},
        {"10:02:00", 'C', 0, "", 0, {}, 1},
        {"10:02:10", 'C', 0, "", 0, {"notice 0 5 10:02:00 10:05:00"}, 1},
        {"10:02:30", 'C', 0, "", 0, {}, 1},
        {"10:02:40", 'C', 0, "", 0, {}, 1},
        {"10:02:50", 'C', 0, "", 0, {"notice 0 5 0 0", "run 5"}, 0}}},
      {"an answer after the reminder postpones again",
       deferred_daily(),
       {},
       "09:59:40",
       {{"09:59:50", 'C', 0, "", 0, {}, 0},
        {"10:00:00", 'C', 0, "", 0, {"notice 0 5 0 10:05:00"}, 1},
        {"10:00:20", 'A', 0, "10:01:00", 0, {"notice 0 5 10:01:00 0"}, 1},
        {"10:01:10", 'C', 0, "", 0, {"notice 0 5 10:01:00 10:05:00"}, 1},
        {"10:01:20", 'A', 0, "10:03:00", 0, {"notice 0 5 10:03:00 0"}, 1},
        {"10:01:50", 'C', 0, "", 0, {}, 1},
        {"10:03:10", 'C', 0, "", 0, {"notice 0 5 10:03:00 10:05:00"}, 1}}},
      {"the deadline overrides every answer",
       deferred_daily(),
       {},
       "09:59:40",
       {{"09:59:50", 'C', 0, "", 0, {}, 0},
        {"10:00:00", 'C', 0, "", 0, {"notice 0 5 0 10:05:00"}, 1},
        {"10:00:10", 'A', 0, "11:00:00", 0, {"notice 0 5 11:00:00 0"}, 1},
        {"10:05:00", 'C', 0, "", 0, {}, 1},
        {"10:05:10", 'C', 0, "", 0, {"notice 0 5 0 0", "run 5"}, 0}}},
      {"answers of 0 or less and unknown ids change nothing",
       deferred_daily(),
       {},
       "09:59:40",
       {{"09:59:50", 'C', 0, "", 0, {}, 0},
        {"10:00:00", 'C', 0, "", 0, {"notice 0 5 0 10:05:00"}, 1},
        {"10:00:05", 'A', 0, "0", 0, {}, 1},
        {"10:00:06", 'A', 0, "-5", 0, {}, 1},
        {"10:00:07", 'A', 7, "10:03:00", -1, {}, 1},
        {"10:00:40", 'C', 0, "", 0, {"notice 0 5 0 0", "run 5"}, 0}}},
      {"a due task is queued once while its record waits",
       deferred_interval(),
       {},
       "09:59:40",
       {{"09:59:50", 'C', 0, "", 0, {"notice 0 5 0 10:04:50"}, 1},
        {"10:00:00", 'C', 0, "", 0, {}, 1},
        {"10:00:10", 'C', 0, "", 0, {}, 1},
        {"10:00:30", 'R', 5, "", 0, {"notice 1 5 0 10:05:30"}, 2},
        {"10:00:30", 'C', 0, "", 0, {"notice 0 5 0 0", "run 5"}, 1},
        {"10:01:00", 'C', 0, "", 0, {}, 1},
        {"10:01:05", 'C', 0, "", 0, {"notice 1 5 0 0", "run 5"}, 0},
        {"10:02:00", 'C', 0, "", 0, {}, 0},
        {"10:02:10", 'C', 0, "", 0, {"notice 2 5 0 10:07:10"}, 1}}},
      {"after a restart: removed task dropped, expired and waiting records run, ids go on",
       deferred_on_request(2),
       restart_file(),
       "09:59:40",
       {{"10:00:00", 'C', 0, "", 0, {"notice 5 5 0 0", "run 5", "notice 6 5 0 0", "run 5"}, 0},
        {"10:00:10", 'R', 5, "", 0, {"notice 7 5 0 10:05:10"}, 1}}},
      {"after a restart with failstart 1: the expired record is dropped unannounced",
       deferred_on_request(1),
       restart_file(),
       "09:59:40",
       {{"10:00:00", 'C', 0, "", 0, {"notice 6 5 0 0", "run 5"}, 0},
        {"10:00:10", 'C', 0, "", 0, {}, 0}}},
  };
}

class SchedulerDeferral : public sched_test::SchedulerTest {};

// Plays each case on a fresh scheduler. The stored last check, the deferral file and the clock
// must be in place before it is built, because the constructor loads the first two.
TEST_F(SchedulerDeferral, Table) {
  for (const DeferCase &c : defer_cases()) {
    SCOPED_TRACE(c.name);
    // The last check is stored under task id 0, next to the last runs of real tasks.
    sched_test::store_last_runs(
        json_pack("[{s:i, s:I}]", "task_id", 0, "time", when(c.stored_check)));
    // The encoder appends, so the records of the previous case have to go first.
    recorder().file.clear();
    for (const SchedDeferral &record : c.file) sched_deferral_encode(record, &recorder().file);
    recorder().now = when(c.steps.front().at);
    Scheduler *scheduler = sched_test::make_scheduler(json_pack("[o]", task_json(c.task)));
    for (const Step &step : c.steps) {
      SCOPED_TRACE(step.at);
      // RunTask takes its time from the clock, while Check is handed it; both must agree for the
      // step.
      recorder().now = when(step.at);
      switch (step.op) {
        case 'C':
          scheduler->Check(recorder().now);
          break;
        case 'A':
          // value is converted here alone, so the empty strings of the other steps are not parsed.
          EXPECT_EQ(scheduler->AnswerDeferral(step.id, when(step.value)), step.result);
          break;
        case 'R':
          EXPECT_EQ(scheduler->RunTask(step.id), step.result);
          break;
      }
      // Taking the calls after each step keeps them from counting towards the next one.
      EXPECT_EQ(shown(recorder().Take()), step.calls);
      EXPECT_EQ(scheduler->Deferrals().size(), step.queued);
    }
    scheduler->Unref();
  }
}

TEST_F(SchedulerDeferral, QueueSurvivesInTheFileAndARunWithEnvironmentIsNotDeferred) {
  sched_test::store_last_runs(nullptr);
  recorder().now = when("10:00:00");
  Scheduler *scheduler =
      sched_test::make_scheduler(json_pack("[o]", task_json(deferred_on_request(2))));
  // The task has a 5 minute deferral time, yet a run with an environment starts at once and uses
  // up no deferral id, so the request below is queued as 0.
  EXPECT_EQ(scheduler->RunTask(5, SchedulerEnvironment{{"VIRUS", "x"}}), 0);
  EXPECT_EQ(shown(recorder().Take()), std::vector<std::string>{"run 5"});
  EXPECT_EQ(scheduler->RunTask(5), 0);
  EXPECT_EQ(scheduler->AnswerDeferral(0, when("10:02:00")), 0);
  // Discards the announcement and the answer's notice; from here on only the file matters.
  recorder().Take();
  scheduler->SaveDeferred();
  const std::vector<u8> bytes = recorder().file;
  // Three 4-byte fields and three 8-byte ones: 12 + 24 = 36.
  ASSERT_EQ(bytes.size(), 36u);
  const u64 answer = static_cast<u64>(when("10:02:00"));
  const u64 deadline = static_cast<u64>(when("10:05:00"));
  // Task id 5, deferral id 0 and kind 0 (requested), each with its low byte first. The three times
  // follow in the order last notice, answer, deadline.
  std::vector<u8> expected = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (u64 value : {static_cast<u64>(when("10:00:00")), answer, deadline})
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<u8>(value >> (8 * i)));
  EXPECT_EQ(bytes, expected);
  scheduler->Unref();

  // A scheduler built later starts from the file; a trailing partial
  // record is ignored.
  recorder().file.resize(36 + 20, 0xFF);
  scheduler = sched_test::make_scheduler(json_pack("[o]", task_json(deferred_on_request(2))));
  const std::vector<SchedDeferral> loaded = scheduler->Deferrals();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].answer, static_cast<i64>(answer));
  EXPECT_EQ(loaded[0].deadline, static_cast<i64>(deadline));
  EXPECT_EQ(loaded[0].kind, static_cast<u32>(SCHED_DEFERRAL_REQUESTED));
  scheduler->Unref();
}

TEST(SchedDeferralRecords, DecodeTakesWholeRecordsOnly) {
  // Extreme values in every field but kind, so a lost sign or a field cut short would show.
  const SchedDeferral record{0xA1B2C3D4u, 0xFFFFFFFFu, 1, -1, INT64_MIN, INT64_MAX};
  std::vector<u8> bytes;
  sched_deferral_encode(record, &bytes);
  sched_deferral_encode(record, &bytes);
  // Lengths on and just below the record borders: 35 bytes hold no record, 71 hold one and 72 hold
  // two.
  for (size_t length : {size_t{0}, size_t{35}, size_t{36}, size_t{71}, size_t{72}}) {
    const std::vector<SchedDeferral> records = sched_deferrals_decode(bytes.data(), length);
    ASSERT_EQ(records.size(), length / 36) << length;
    for (const SchedDeferral &r : records) {
      EXPECT_EQ(r.task_id, record.task_id);
      EXPECT_EQ(r.deferral_id, record.deferral_id);
      EXPECT_EQ(r.kind, record.kind);
      EXPECT_EQ(r.last_notice, record.last_notice);
      EXPECT_EQ(r.answer, record.answer);
      EXPECT_EQ(r.deadline, record.deadline);
    }
  }
  // The first and last byte of the task id pin the byte order in the file, which a round trip
  // alone would not show.
  EXPECT_EQ(bytes[0], 0xD4);
  EXPECT_EQ(bytes[3], 0xA1);
}

}  // namespace
