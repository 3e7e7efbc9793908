// The tick loop: the enabled switch, the dump flag, its end (by the flag or
// by its own stop), and the scheduler check it makes unless switched off or
// presenting.
#include "daemon/tasks/task_manager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <future>
#include <memory>
#include <string>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/tasks/periodic_tasks.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/tasks/scheduler_testutil.h"

namespace {

std::string trail;
volatile sig_atomic_t stop_flag = 0;
volatile sig_atomic_t dump_flag = 0;
int dumps = 0;

const TaskLoopFlags flags = {&stop_flag, &dump_flag, [] { ++dumps; }};

// Runs the loop on a thread of its own; *result gets its answer.
int start_loop(pthread_t *thread, int *result) {
  return pthread_create(
      thread, nullptr,
      [](void *out) -> void * {
        *static_cast<int *>(out) = task_manager_loop(flags);
        return nullptr;
      },
      result);
}

class TaskManager : public testing::Test {
 protected:
  void SetUp() override {
    trail.clear();
    stop_flag = 0;
    dump_flag = 0;
    dumps = 0;
    periodic_tasks_create();
  }
  void TearDown() override {
    periodic_tasks_free();
    task_manager_set_enabled(true);
  }
};

TEST_F(TaskManager, SwitchedOffRunsNothingAndCatchesUpWhenBackOn) {
  periodic_tasks()->Add([] { trail += 'a'; }, 1, 0, 1000);
  periodic_tasks()->Add([] { trail += 'b'; }, 5, 5, 1000);
  task_manager_set_enabled(false);
  for (i64 now = 1000; now <= 2000; now += 10) task_manager_pass(flags, now);
  EXPECT_EQ(trail, "");
  task_manager_set_enabled(true);
  task_manager_pass(flags, 2010);
  EXPECT_EQ(trail, "ab");
}

TEST_F(TaskManager, DumpFlagEndsTheWalkAndWritesTheTraceOnce) {
  periodic_tasks()->Add([] { trail += 'a'; }, 1, 0, 1000);
  periodic_tasks()->Add([] { trail += 'b'; }, 1, 0, 1000);
  dump_flag = 1;
  task_manager_pass(flags, 1100);
  EXPECT_EQ(trail, "a");
  EXPECT_EQ(dumps, 1);
  EXPECT_EQ(dump_flag, 0);
  task_manager_pass(flags, 1110);
  EXPECT_EQ(trail, "ab");
  EXPECT_EQ(dumps, 1);
}

TEST_F(TaskManager, StopSetDuringAPassEndsTheLoopWithoutWaiting) {
  periodic_tasks()->Add([] {
    trail += 'a';
    stop_flag = 1;
  }, 1, 0, 0);
  periodic_tasks()->Add([] { trail += 'b'; }, 1, 0, 0);
  EXPECT_EQ(task_manager_loop(flags), 0);
  EXPECT_EQ(trail, "a");
}

// The task manager's own stop, with the stop flag never set (a handler that
// has not run yet): asked before the loop starts, it ends the loop after its
// first pass; asked while the loop waits out its tick, it ends the wait and
// the loop.
TEST_F(TaskManager, StopEndsTheLoopWithoutTheFlag) {
  periodic_tasks()->Add([] { trail += 'a'; }, 60, 0, 0);
  task_manager_stop();
  EXPECT_EQ(task_manager_loop(flags), 0);
  EXPECT_EQ(trail, "a");

  static std::promise<void> *first_pass;
  std::promise<void> running;
  first_pass = &running;
  periodic_tasks()->Add([] { first_pass->set_value(); }, 60, 0, 0);
  pthread_t loop;
  int result = -1;
  ASSERT_EQ(start_loop(&loop, &result), 0);
  running.get_future().wait();
  task_manager_stop();
  pthread_join(loop, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(stop_flag, 0);
}


// The pass over the current scheduler of our configuration engine: one
// event task on "modules updated" whose action runs nothing.
class TaskManagerScheduler : public TaskManager {
 protected:
  void SetUp() override {
    TaskManager::SetUp();
    // A fresh store each time: a saved last check would carry over.
    settings_ = std::make_unique<confeng_test::ModuleSettings>();
    if (!settings_->Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    sched_test::TaskSpec spec;
    spec.id = 4;
    spec.date_type = SCHED_DATE_EVENT;
    spec.event_type = SCHED_EVENT_MODULES_UPDATED;
    spec.action_type = 9;
    json_t *tasks = json_array();
    json_array_append_new(tasks, sched_test::task_json(spec));
    json_t *error = rpc_api_screen_values_set(
        json_pack("{s:o, s:b, s:{s:i, s:b}}", SCHEDULER_SETTINGS_PATH,
                  sched_test::settings_json(tasks),
                  "runtime.settings.features.presentation_mode.enabled", 1,
                  "daemon.settings.presentation_mode", "timeout", 0, "auto_in_fullscreen", 0),
        0);
    ASSERT_EQ(error, nullptr);
    scheduler_reload();
    ce_runtime_attach_nowatch();
    presentation_mode_attach(nullptr);
  }
  void TearDown() override {
    if (settings_ && settings_->IsOpen()) {
      presentation_mode_release();
      ce_runtime_release();
      scheduler_shutdown();
    }
    settings_.reset();
    TaskManager::TearDown();
  }
  i64 LastCheck() {
    Scheduler *scheduler = scheduler_get_current();
    const i64 last = scheduler->LastCheck();
    scheduler->Unref();
    return last;
  }
  i64 EventTaskRun() {
    Scheduler *scheduler = scheduler_get_current();
    const i64 last = scheduler->Entry(0).last_run.load();
    scheduler->Unref();
    return last;
  }
  void RaiseModulesUpdated() {
    Scheduler *scheduler = scheduler_get_current();
    scheduler->RaiseEvent(SCHED_EVENT_MODULES_UPDATED);
    scheduler->Unref();
  }

  std::unique_ptr<confeng_test::ModuleSettings> settings_;
};

TEST_F(TaskManagerScheduler, ChecksUnlessSwitchedOffOrPresenting) {
  struct Case {
    const char *name;
    bool enabled;
    bool presenting;
    bool checked;
    i64 task_run_at;
    const char *trail;
  } cases[] = {
      {"enabled", true, false, true, 2000, "a"},
      {"switched off: raised events wait", false, false, false, 0, ""},
      {"presenting: callbacks still run", true, true, false, 0, "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    periodic_tasks()->Add([] { trail += 'a'; }, 1, 0, 1000);
    task_manager_set_enabled(c.enabled);
    if (c.presenting) presentation_mode_set(PRESENTATION_SWITCH_ON, PRESENTATION_UNCHANGED);
    ASSERT_EQ(presentation_mode_active(), c.presenting);
    RaiseModulesUpdated();
    task_manager_pass(flags, 2000);
    EXPECT_EQ(LastCheck() == 2000, c.checked);
    EXPECT_EQ(EventTaskRun(), c.task_run_at);
    EXPECT_EQ(trail, c.trail);
    // Back on and not presenting, the event raised before is served.
    task_manager_set_enabled(true);
    presentation_mode_set(PRESENTATION_SWITCH_OFF, PRESENTATION_UNCHANGED);
    task_manager_pass(flags, 2010);
    EXPECT_EQ(LastCheck(), 2010);
    EXPECT_EQ(EventTaskRun(), c.task_run_at ? c.task_run_at : 2010);
  }
}

TEST_F(TaskManagerScheduler, StopDuringThePassEndsItAfterTheCheckAndTheCurrentCallback) {
  periodic_tasks()->Add([] {
    trail += 'a';
    stop_flag = 1;
  }, 1, 0, 0);
  periodic_tasks()->Add([] { trail += 'b'; }, 1, 0, 0);
  RaiseModulesUpdated();
  EXPECT_EQ(task_manager_loop(flags), 0);
  EXPECT_EQ(trail, "a");
  EXPECT_NE(EventTaskRun(), 0) << "the check comes before the callbacks";
}

}  // namespace
