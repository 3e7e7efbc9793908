// The scheduler's run state in our configuration-engine module: last runs
// saved and loaded at "daemon.settings.scheduler.data.last_run", and the
// current scheduler built, reloaded and shut down from the settings.
#include <gtest/gtest.h>

#include <cstdio>

#include "daemon/config/testing/event_records.h"
#include "daemon/settings/json_path.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/tasks/scheduler_testutil.h"

namespace {

using sched_test::at;
using sched_test::recorder;
using sched_test::TaskSpec;

void set_value(const char *path, json_t *value) {
  json_t *error = rpc_api_screen_values_set(json_pack("{s:o}", path, value), 0);
  EXPECT_EQ(error, nullptr) << path;
  json_decref(error);
}

json_t *get_value(const char *path) {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", path), 0);
  json_t *value = json_incref(json_object_get(values, path));
  json_decref(values);
  return value;
}

std::string text(json_t *value) {
  char *dumped = json_dumps(value, JSON_ENCODE_ANY);
  std::string out = dumped ? dumped : "";
  free(dumped);
  return out;
}

TaskSpec task(int id, const char *time) {
  TaskSpec t;
  t.id = id;
  t.settings_time = sched_test::wall(std::string("1970-01-01 ") + time);
  return t;
}

class SchedulerStore : public sched_test::SchedulerTest {
 protected:
  // Puts value (taken over) at path in the store's file, past the settings
  // check, as settings an earlier build stored.
  void StoreUnchecked(const char *path, json_t *value) {
    const std::string file = settings_.Root().ConfigFile();
    json_t *tree = json_load_file(file.c_str(), 0, nullptr);
    ASSERT_NE(json_path_set(tree, path, value), nullptr) << path;
    ASSERT_EQ(json_dump_file(tree, (file + ".new").c_str(), JSON_INDENT(1)), 0);
    json_decref(tree);
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
  }
};

TEST_F(SchedulerStore, LastRunsRoundTrip) {
  json_t *stored = get_value(SCHEDULER_LAST_RUN_PATH);
  EXPECT_EQ(json_array_size(stored), 0u) << "nothing stored on a fresh installation";
  json_decref(stored);

  recorder().now = at("2024-05-06 09:59:50");
  Scheduler *first = sched_test::make_scheduler(
      json_pack("[o, o, o]", task_json(task(3, "10:00:00")), task_json(task(4, "11:00:00")),
                task_json(task(3, "11:30:00"))));
  EXPECT_EQ(first->LastCheck(), recorder().now) << "no stored last check: the creation time";
  first->Check(at("2024-05-06 09:59:55"));
  first->Check(at("2024-05-06 10:00:05"));
  first->SaveLastRuns();
  first->Unref();

  stored = get_value(SCHEDULER_LAST_RUN_PATH);
  json_t *expected = json_pack(
      "[{s:i, s:I}, {s:i, s:I}, {s:i, s:I}, {s:i, s:I}]", "task_id", 0, "time",
      at("2024-05-06 10:00:05"), "task_id", 3, "time", at("2024-05-06 10:00:05"), "task_id", 4,
      "time", json_int_t{0}, "task_id", 3, "time", json_int_t{0});
  EXPECT_TRUE(json_equal(stored, expected)) << text(stored);
  json_decref(expected);
  json_decref(stored);

  // Stored elements the scheduler never writes are passed over.
  json_t *runs = get_value(SCHEDULER_LAST_RUN_PATH);
  json_array_append_new(runs, json_pack("{s:i}", "task_id", 4));
  json_array_append_new(runs, json_pack("{s:s, s:I}", "task_id", "4", "time", json_int_t{77}));
  json_array_append_new(runs, json_pack("{s:i, s:I}", "task_id", 99, "time", json_int_t{88}));
  json_array_append_new(runs, json_string("junk"));
  set_value(SCHEDULER_LAST_RUN_PATH, runs);

  recorder().now = at("2024-05-06 12:00:00");
  Scheduler *second = sched_test::make_scheduler(
      json_pack("[o, o, o]", task_json(task(4, "11:00:00")), task_json(task(3, "10:00:00")),
                task_json(task(3, "11:30:00"))));
  EXPECT_EQ(second->LastCheck(), at("2024-05-06 10:00:05"));
  EXPECT_EQ(second->Entry(0).last_run.load(), 0);
  // Lookups by a duplicated id reach the first task with it.
  EXPECT_EQ(second->Entry(1).last_run.load(), at("2024-05-06 10:00:05"));
  EXPECT_EQ(second->Entry(2).last_run.load(), 0);
  second->Unref();
}

// A run stored as later than now (a clock set back, a file edited by hand)
// counts as now: the task is not held off until then.
TEST_F(SchedulerStore, AStoredRunLaterThanNowCountsAsNow) {
  recorder().now = at("2024-05-06 09:00:00");
  const json_int_t far = json_int_t{1} << 62;
  sched_test::store_last_runs(
      json_pack("[{s:i, s:I}, {s:i, s:I}]", "task_id", 0, "time", far, "task_id", 3, "time", far));
  Scheduler *scheduler = sched_test::make_scheduler(json_pack("[o]", task_json(task(3, "10:00:00"))));
  EXPECT_EQ(scheduler->LastCheck(), recorder().now);
  EXPECT_EQ(scheduler->Entry(0).last_run.load(), recorder().now);
  scheduler->Unref();
}

TEST_F(SchedulerStore, CurrentSchedulerFollowsTheSettings) {
  event_records::Capture events;
  EXPECT_EQ(scheduler_get_current(), nullptr);
  sched_test::store_last_runs(json_pack("[{s:i, s:I}]", "task_id", 6, "time", json_int_t{1234}));
  TaskSpec bad = task(5, "10:00:00");
  bad.date_type = 9;
  StoreUnchecked(SCHEDULER_SETTINGS_PATH,
                 sched_test::settings_json(json_pack("[o, o]", task_json(bad),
                                                     task_json(task(6, "10:00:00")))));
  scheduler_reload();
  EXPECT_EQ(events.Count(0x1510017B), 1);
  Scheduler *held = scheduler_get_current();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Count(), 1);
  EXPECT_EQ(held->WaitForResponse(), 30u);
  EXPECT_EQ(held->Entry(0).last_run.load(), 1234);
  // What the store holds now is older than the run state in memory; with
  // the unreadable task still stored, a checked write would be refused.
  StoreUnchecked(SCHEDULER_LAST_RUN_PATH,
                 json_pack("[{s:i, s:I}]", "task_id", 6, "time", json_int_t{999}));

  set_value(SCHEDULER_SETTINGS_PATH,
            sched_test::settings_json(json_pack("[o, o]", task_json(task(7, "10:00:00")),
                                                task_json(task(6, "10:00:00")))));
  scheduler_reload();
  Scheduler *now = scheduler_get_current();
  ASSERT_NE(now, held);
  EXPECT_EQ(now->Count(), 2);
  EXPECT_EQ(now->Entry(1).last_run.load(), 1234) << "the run state is carried over";
  EXPECT_EQ(held->Count(), 1) << "a holder keeps the scheduler it took";
  held->Unref();
  now->Unref();

  scheduler_shutdown();
  EXPECT_EQ(scheduler_get_current(), nullptr);
  json_t *stored = get_value(SCHEDULER_LAST_RUN_PATH);
  ASSERT_EQ(json_array_size(stored), 3u) << "shutdown saves the last runs";
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(stored, 2), "time")), 1234);
  json_decref(stored);
}

TEST_F(SchedulerStore, SettingsThatDoNotUnpackEndTheProcess) {
  event_records::print_on_stderr();
  // Members an older file lacks take their defaults; a value of the wrong
  // kind cannot be mended so.
  StoreUnchecked(SCHEDULER_SETTINGS_PATH, json_pack("{s:s}", "tasks", "none"));
  EXPECT_EXIT(scheduler_reload(), testing::ExitedWithCode(70),
              "event 0x1510017C [^\n]*daemon\\.settings\\.scheduler\\.settings");
}

}  // namespace
