// Test support for the scheduler: task records as the settings hold them,
// wall-clock times in a fixed time zone with daylight-saving changes, a
// settable clock, a callback table that records what the scheduler did,
// and a fixture over our configuration-engine module.
#pragma once

#include <jansson.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/tasks/scheduler.h"
#include "ipc/config_rpc.h"

namespace sched_test {

// Central European time with its daylight-saving rules, written out so that
// no zone database is needed.
constexpr const char *kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

inline void use_zone() {
  setenv("TZ", kZone, 1);
  tzset();
}

// "YYYY-MM-DD hh:mm:ss" in the test zone, or with a trailing "Z" in UTC.
inline i64 at(const std::string &text) {
  tm broken{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &broken);
  if (!text.empty() && text.back() == 'Z') return static_cast<i64>(timegm(&broken));
  broken.tm_isdst = -1;
  return static_cast<i64>(mktime(&broken));
}

// Seconds whose UTC fields carry a wall-clock time, as the settings store
// the time of once, daily and weekly tasks.
inline i64 wall(const std::string &text) { return at(text + "Z"); }

struct TaskSpec {
  int id = 1;
  int date_type = SCHED_DATE_DAILY;
  int event_type = 0;
  int enabled = 1;
  long long settings_time = 0;
  int day_of_week = 0;
  std::string userdef;
  int failstart_type = 2;
  long long failstart = 0;
  int max_defer = 0;
  int action_type = 1;
};

inline json_t *task_json(const TaskSpec &t) {
  return json_pack(
      "{s:i, s:{s:i, s:i, s:s}, s:{s:i, s:i, s:i, s:i, s:I, s:i, s:s, s:i, s:I, s:i},"
      " s:{s:i, s:s, s:{s:i, s:s, s:[], s:[], s:s, s:i, s:i, s:i}, s:{s:s, s:s, s:i}}}",
      "task_id", t.id, "name", "use_default", 0, "ids_of_default_text", 0, "user_text", "task",
      "trigger", "date_type", t.date_type, "event_type", t.event_type, "enabled", t.enabled,
      "do_not_run_on_battery", 0, "settings_time", static_cast<json_int_t>(t.settings_time),
      "day_of_week", t.day_of_week, "userdef", t.userdef.c_str(), "failstart_type",
      t.failstart_type, "failstart", static_cast<json_int_t>(t.failstart), "max_defer",
      t.max_defer, "action", "action_type", t.action_type, "usercmd_args", "", "uscan_args",
      "readonly", 0, "profile", "", "targets", "excludes", "log_user", "", "shutdown_after_scan",
      0, "shutdown_after_scan_locked", 0, "sscan_priority", 0, "common", "machine_uuid", "",
      "command_uuid", "", "zal_plugin_id", 0);
}

// The settings value of a scheduler over tasks (taken over).
inline json_t *settings_json(json_t *tasks, int wait_for_response = 30) {
  return json_pack("{s:i, s:s, s:o}", "deferred_tasks_wait_for_response", wait_for_response,
                   "user_for_external_cmd", "nobody", "tasks", tasks);
}

// What the callbacks saw.
struct Call {
  std::string what;  // "rejected", "run", "notice"
  i64 task;
  u32 reason = 0;
  bool with_environment = false;
  u32 deferral = 0;
  i64 answer = 0;
  i64 deadline = 0;
};

struct Recorder {
  std::mutex lock;
  std::vector<Call> calls;
  std::vector<u8> file;
  bool file_present = false;
  i64 now = 0;

  std::vector<Call> Take() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Call> out;
    out.swap(calls);
    return out;
  }
  void Add(const Call &call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
};

inline Recorder &recorder() {
  static Recorder r;
  return r;
}

inline i64 fake_clock() { return recorder().now; }

inline const SchedulerCallbacks *recording_callbacks() {
  static const SchedulerCallbacks table = {
      [](const JsonSchedTask &task, u32 reason) {
        recorder().Add({"rejected", task.Usable() ? task.task_id : -1, reason});
      },
      [](const JsonSchedTask &task, const SchedulerEnvironment *environment, const char *) {
        Call call{"run", task.task_id};
        call.with_environment = environment != nullptr;
        recorder().Add(call);
      },
      [](u32 deferral, u32 task, i64 answer, i64 deadline) {
        Call call{"notice", task};
        call.deferral = deferral;
        call.answer = answer;
        call.deadline = deadline;
        recorder().Add(call);
      },
      []() {
        std::lock_guard<std::mutex> hold(recorder().lock);
        return recorder().file;
      },
      [](const std::vector<u8> &bytes) {
        std::lock_guard<std::mutex> hold(recorder().lock);
        recorder().file = bytes;
      },
  };
  return &table;
}

// Stores last_runs (taken over; none stores an empty list) at the
// last-run path.
inline void store_last_runs(json_t *last_runs) {
  json_t *error = rpc_api_screen_values_set(
      json_pack("{s:o}", SCHEDULER_LAST_RUN_PATH, last_runs ? last_runs : json_array()), 0);
  EXPECT_EQ(error, nullptr);
  json_decref(error);
}

inline Scheduler *make_scheduler(json_t *tasks, int wait_for_response = 30) {
  json_t *settings = settings_json(tasks, wait_for_response);
  Scheduler *scheduler = new Scheduler(settings, recording_callbacks(), fake_clock);
  json_decref(settings);
  return scheduler;
}

// Each test over a freshly opened engine, the clock and the records reset.
class SchedulerTest : public testing::Test {
 protected:
  void SetUp() override {
    use_zone();
    recorder().Take();
    recorder().file.clear();
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
  }
  confeng_test::ModuleSettings settings_;
};

}  // namespace sched_test
