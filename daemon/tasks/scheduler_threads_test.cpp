// The current scheduler shared between threads as in the scanner: run-now
// requests, answers, served and raised events and last-run reports on
// several workers while the task manager checks and saves and the settings
// reload it. Meant for ThreadSanitizer; under other builds it checks that
// nothing is lost or freed early.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/core/scanner_keys.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/tasks/scheduler_testutil.h"

namespace {

using sched_test::TaskSpec;

json_t *tasks(int first_id) {
  json_t *list = json_array();
  for (int i = 0; i < 4; ++i) {
    TaskSpec t;
    t.id = first_id + i;
    t.date_type = i == 0 ? SCHED_DATE_INTERVAL : SCHED_DATE_NONE;
    t.settings_time = 1;
    t.max_defer = i % 2;
    t.action_type = 9;  // runs no program: the run itself is what is shared
    json_array_append_new(list, task_json(t));
  }
  return list;
}

class SchedulerThreads : public sched_test::SchedulerTest {};

TEST_F(SchedulerThreads, WorkersChecksSavesAndReloads) {
  char dir[] = "/tmp/sched_threads_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  snprintf(ug_zorvs_daemon_schedfile_deferredtasks, sizeof ug_zorvs_daemon_schedfile_deferredtasks,
           "%s/sched_defer.dat", dir);
  json_t *error = rpc_api_screen_values_set(
      json_pack("{s:o}", SCHEDULER_SETTINGS_PATH, sched_test::settings_json(tasks(1), 0)), 0);
  ASSERT_EQ(error, nullptr);
  scheduler_reload();

  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      while (!stop.load()) {
        Scheduler *s = scheduler_get_current();
        if (s->RunTask(1 + (w % 4)) == 0) ++runs;
        s->RunTask(2, SchedulerEnvironment{{"A", "b"}});
        s->AnswerDeferral(static_cast<u32>(w), 1);
        s->RaiseEvent(4);
        s->ServeEvent(7);
        i64 sum = 0;
        s->ForEachTask([&sum](const JsonSchedTask &, i64 last_run) { sum += last_run; });
        s->Unref();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      Scheduler *s = scheduler_get_current();
      s->Check(time(nullptr) + i);
      if (i % 20 == 0) {
        s->SaveLastRuns();
        s->SaveDeferred();
      }
      s->Unref();
    }
  });
  for (int reload = 0; reload < 10; ++reload) {
    scheduler_reload();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.store(true);
  for (std::thread &t : threads) t.join();
  EXPECT_GT(runs.load(), 0);
  scheduler_shutdown();
  EXPECT_EQ(scheduler_get_current(), nullptr);
  remove(ug_zorvs_daemon_schedfile_deferredtasks);
  rmdir(dir);
}

}  // namespace
