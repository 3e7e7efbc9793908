// Interim scheduler: no scheduler is built yet, so there is never a current
// one and its operations have nothing to act on.
#include "daemon/tasks/scheduler.h"

void Scheduler::RaiseEvent(int) {}
void Scheduler::SaveLastRuns() {}
void Scheduler::SaveDeferred() {}
std::vector<u32> Scheduler::ServeEvent(int) { return {}; }
int Scheduler::RunTask(u32, const SchedulerEnvironment &) { return 1; }

void scheduler_reload() {}
Scheduler *scheduler_get_current() { return nullptr; }
void scheduler_shutdown() {}
