// What the scheduler's tasks do: the two task-side operations of the
// daemon's scheduler callbacks.
#pragma once

#include "daemon/settings/sched_task.h"
#include "daemon/tasks/scheduler.h"
#include "platform/types.h"

// Reports a task the scheduler rejected, with the reason's message id.
void sched_report_rejected_task(const JsonSchedTask &task, u32 reason);
// Runs the task's action; environment none for a scheduled run,
// external_command_user the account shell commands run under.
void run_task_action(const JsonSchedTask &task, const SchedulerEnvironment *environment,
                     const char *external_command_user);
