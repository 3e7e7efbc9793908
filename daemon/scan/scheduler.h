// The scheduler of the administrator's scheduled tasks: one reference-
// counted object built from "daemon.settings.scheduler.settings", replaced
// on every change, and shared by the threads that raise its events, check
// it and save its run state.
#pragma once

#include "ipc/refobj.h"

class Scheduler : public RefObj {
 public:
  // Marks event (0-15) as raised since the previous check.
  void RaiseEvent(int event);
  // Stores the tasks' last runs in the settings.
  void SaveLastRuns();
  // Hands the deferred tasks to their store.
  void SaveDeferred();
};

// Builds the scheduler from the current settings and makes it current.
void scheduler_reload();
// A new reference to the current scheduler (the caller Unrefs it), or none
// before the first reload.
Scheduler *scheduler_get_current();
// Drops the current scheduler at the scanner's shutdown.
void scheduler_shutdown();
