// The due test of calendar tasks over a check's usual 10-second window and
// over a year (a daemon that was down that long), against one localtime_r
// and one mktime per task in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "daemon/tasks/scheduler.h"
#include "ipc/rpc_api_testing.h"

namespace {

constexpr int kTasks = 64;
// Exactly 365 days. Counted back from 6 May 2024 this crosses 29 February and lands on 7 May 2023.
constexpr i64 kYear = 365 * 86400;

// Answers every read with the stored last check and nothing else.
class StoredLastCheck : public rpc_api_testing::Unanswering {
 public:
  explicit StoredLastCheck(i64 last_check) : last_check_(last_check) {}
  // Takes over the reference to paths, so it must release it. The stored last check travels as the
  // element with task id 0.
  json_t *ScreenValuesGet(json_t *paths, u64) override {
    json_decref(paths);
    return json_pack("{s:[{s:i, s:I}]}", SCHEDULER_LAST_RUN_PATH, "task_id", 0, "time",
                     static_cast<json_int_t>(last_check_));
  }

 private:
  i64 last_check_;
};

void ignore_task(const JsonSchedTask &, u32) {}
void no_action(const JsonSchedTask &, const SchedulerEnvironment *, const char *) {}
void no_notice(u32, u32, i64, i64) {}
std::vector<u8> no_file() { return {}; }
void keep_no_file(const std::vector<u8> &) {}
// The scheduler calls these pointers without testing them, so each needs a function even where
// nothing should happen.
const SchedulerCallbacks kQuiet = {ignore_task, no_action, no_notice, no_file, keep_no_file};

// Daily tasks across the day and user-defined ones on weekdays of some
// months, none of them in the check's own minute.
json_t *calendar_tasks() {
  json_t *tasks = json_array();
  for (int i = 0; i < kTasks; ++i) {
    const bool daily = i % 2 == 0;
    const std::string expression =
        std::to_string(i % 60) + " " + std::to_string(i % 24) + " * " + std::to_string(1 + i % 12) +
        " * " + std::to_string(i % 7);
    // The array takes over the new object's reference.
    json_array_append_new(
        tasks,
        json_pack("{s:i, s:{s:i, s:i, s:s}, s:{s:i, s:i, s:i, s:i, s:I, s:i, s:s, s:i, s:I, s:i},"
                  " s:{s:i, s:s, s:{s:i, s:s, s:[], s:[], s:s, s:i, s:i, s:i},"
                  " s:{s:s, s:s, s:i}}}",
                  "task_id", i + 1, "name", "use_default", 0, "ids_of_default_text", 0,
                  "user_text", "t", "trigger", "date_type", daily ? 4 : 6, "event_type", 0,
                  "enabled", 1, "do_not_run_on_battery", 0, "settings_time",
                  static_cast<json_int_t>((i % 24) * 3600 + (i * 7 % 60) * 60), "day_of_week", 0,
                  "userdef", expression.c_str(), "failstart_type", 2, "failstart",
                  static_cast<json_int_t>(0), "max_defer", 0, "action", "action_type", 1,
                  "usercmd_args", "", "uscan_args", "readonly", 0, "profile", "", "targets",
                  "excludes", "log_user", "", "shutdown_after_scan", 0,
                  "shutdown_after_scan_locked", 0, "sscan_priority", 0, "common", "machine_uuid",
                  "", "command_uuid", "", "zal_plugin_id", 0));
  }
  return tasks;
}

// Fixes the time zone so that results do not depend on the machine, then returns 6 May 2024,
// 12:30:05 local time. Months count from 0, so 4 is May.
i64 check_time() {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  tm broken{};
  broken.tm_year = 2024 - 1900;
  broken.tm_mon = 4;
  broken.tm_mday = 6;
  broken.tm_hour = 12;
  broken.tm_min = 30;
  broken.tm_sec = 5;
  // Lets mktime work out summer time itself; here it applies, making the moment 10:30:05 UTC.
  broken.tm_isdst = -1;
  return static_cast<i64>(mktime(&broken));
}

Scheduler *scheduler_looking_back(i64 now, i64 window) {
  StoredLastCheck store(now - window);
  const rpc_api_testing::Installed installed(&store);
  json_t *settings = json_pack("{s:i, s:s, s:o}", "deferred_tasks_wait_for_response", 30,
                               "user_for_external_cmd", "", "tasks", calendar_tasks());
  Scheduler *scheduler = new Scheduler(settings, &kQuiet);
  // The scheduler holds its own reference to the settings, so this one can go.
  json_decref(settings);
  return scheduler;
}

// Calls the due test directly and not Check, which would move the last check to now and leave
// later iterations an empty window. The event flags stay zero because calendar tasks do not look
// at them.
void IsDue(benchmark::State &state, i64 window) {
  const i64 now = check_time();
  Scheduler *scheduler = scheduler_looking_back(now, window);
  const u8 events[SCHED_EVENT_COUNT] = {};
  for (auto _ : state)
    for (int i = 0; i < scheduler->Count(); ++i)
      benchmark::DoNotOptimize(scheduler->IsDue(scheduler->Entry(i), now, events));
  // Counts one item per task, so the rates compare directly with the yardstick's.
  state.SetItemsProcessed(state.iterations() * scheduler->Count());
  scheduler->Unref();
}

void BM_IsDueTenSeconds(benchmark::State &state) { IsDue(state, 10); }
void BM_IsDueOneYear(benchmark::State &state) { IsDue(state, kYear); }

// The yardstick: one local breakdown and one mktime per task.
void BM_LocaltimeAndMktime(benchmark::State &state) {
  const i64 now = check_time();
  for (auto _ : state) {
    for (int i = 0; i < kTasks; ++i) {
      // A different second for each task, so the loop does not convert one constant time over and
      // over.
      const time_t t = static_cast<time_t>(now + i);
      tm broken;
      localtime_r(&t, &broken);
      benchmark::DoNotOptimize(mktime(&broken));
    }
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

BENCHMARK(BM_IsDueTenSeconds);
BENCHMARK(BM_IsDueOneYear);
BENCHMARK(BM_LocaltimeAndMktime);

}  // namespace
