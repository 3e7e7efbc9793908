// Interim scheduler: no scheduler is built yet, so there is never a current
// one and its operations have nothing to act on.
#include "daemon/scan/scheduler.h"

void Scheduler::RaiseEvent(int) {}
void Scheduler::SaveLastRuns() {}
void Scheduler::SaveDeferred() {}

void scheduler_reload() {}
Scheduler *scheduler_get_current() { return nullptr; }
void scheduler_shutdown() {}
