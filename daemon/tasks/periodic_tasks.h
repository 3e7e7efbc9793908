// Periodic tasks: functions run every so many minutes by the task manager's
// tick loop, each first after its own delay. A task is due when more than
// its period has passed since its last run; registration backdates the last
// run so that the first run comes after the delay instead.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/types.h"

using periodic_task_fn = void (*)();

// The last-run time that makes a task registered at now first due after
// more than first minutes: now + (first - period) * 60.
i64 periodic_task_initial_last_run(i64 now, i32 period_minutes, i32 first_minutes);
// Whether a task with that period and last run is due at now. Period 0
// never is.
bool periodic_task_due(i64 now, i32 period_minutes, i64 last_run);

class PeriodicTaskList {
 public:
  void Add(periodic_task_fn fn, i32 period_minutes, i32 first_minutes, i64 now);
  // Runs the tasks due at now in registration order, each stamped with now.
  // The walk ends early when stop_early answers true after a task.
  void RunDue(i64 now, const std::function<bool()> &stop_early);
  size_t Size() const { return tasks_.size(); }

 private:
  struct Task {
    periodic_task_fn fn;
    i32 period_minutes;
    i64 last_run;
  };
  std::vector<Task> tasks_;
};

// The process's list, which exists while the periodic-tasks thread runs.
void periodic_tasks_create();
void periodic_tasks_free();
PeriodicTaskList *periodic_tasks();
// Registers fn on the process's list at the current time: 0, or -1 when
// the list does not exist. No memory for the entry writes event 0x14100002
// and aborts.
int periodic_task_add(periodic_task_fn fn, i32 period_minutes, i32 first_minutes);
