// The scheduler of the administrator's scheduled tasks: one reference-
// counted object built from "daemon.settings.scheduler.settings", replaced
// on every change, and shared by the threads that raise its events, check
// it and save its run state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ipc/refobj.h"
#include "platform/types.h"

// Name and value pairs handed to a task's program.
using SchedulerEnvironment = std::vector<std::pair<std::string, std::string>>;

class Scheduler : public RefObj {
 public:
  // Marks event (0-15) as raised since the previous check.
  void RaiseEvent(int event);
  // Stores the tasks' last runs in the settings.
  void SaveLastRuns();
  // Hands the deferred tasks to their store.
  void SaveDeferred();
  // The ids of the tasks due for event.
  std::vector<u32> ServeEvent(int event);
  // 0 when the task was started.
  int RunTask(u32 task_id, const SchedulerEnvironment &environment);
};

// Builds the scheduler from the current settings and makes it current.
void scheduler_reload();
// A new reference to the current scheduler (the caller Unrefs it), or none
// before the first reload.
Scheduler *scheduler_get_current();
// Drops the current scheduler at the scanner's shutdown.
void scheduler_shutdown();
