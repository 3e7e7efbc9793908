// The scheduler's run state, saved on a reference of its own so that a
// reload meanwhile cannot free the scheduler under the save.
#include "daemon/tasks/table/scheduler_state.h"

#include "daemon/tasks/scheduler.h"

void scheduler_state_save() {
  Scheduler *scheduler = scheduler_get_current();
  if (!scheduler) return;
  scheduler->SaveLastRuns();
  scheduler->SaveDeferred();
  scheduler->Unref();
}
