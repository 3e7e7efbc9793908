// The scanner's periodic-tasks thread: it registers the table of periodic
// tasks on the process's list "ptask_mgr" and runs the task manager's tick
// loop, a pass every 10 seconds, until the scanner's stop flag is set.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "daemon/tasks/task_manager.h"

// The stack the scanner gives the thread.
constexpr size_t kPeriodicTasksThreadStack = 0x200000;

// The thread body. flags: the scanner's const TaskLoopFlags, which must
// outlive the thread. The task list exists while the body runs. Returns
// null (0) after the stop; a loop that fails ends the process with status 1.
void *periodic_tasks_thread(void *flags);

// Asks the thread to stop: SIGTERM to it (the scanner's handler stores the
// stop flag, so one must be installed), then the task manager's stop, which
// ends the tick wait and the loop without waiting for the handler to run.
// Join the thread afterwards.
void periodic_tasks_thread_stop(pthread_t thread);
