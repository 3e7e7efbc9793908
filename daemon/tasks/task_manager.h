// The task manager's tick loop, run by the scanner's periodic-tasks thread:
// every 10 seconds it lets the current scheduler check its tasks (not while
// presentation mode is on) and runs the periodic tasks that are due, until
// the scanner stops. A client may switch the task manager off and on again;
// while it is off neither runs.
#pragma once

#include <csignal>

#include "platform/types.h"

// The flags the scanner's signal handlers store.
struct TaskLoopFlags {
  const volatile sig_atomic_t *stop;  // the exit signal arrived
  volatile sig_atomic_t *dump;        // a trace dump was asked for
  void (*dump_trace)();               // writes the trace; may be null
};

enum : i64 { TASK_MANAGER_TICK_SECONDS = 10 };

void task_manager_set_enabled(bool enabled);
bool task_manager_enabled();

// One pass at now: when enabled, the scheduler's check and the due periodic
// tasks; the trace when one was asked for. The walk over the tasks ends
// early on a stop (flag or task_manager_stop) or a dump flag.
void task_manager_pass(const TaskLoopFlags &flags, i64 now);
// Passes, one every 10 seconds starting at once, until the stop flag is
// set or task_manager_stop is called -> 0.
int task_manager_loop(const TaskLoopFlags &flags);
// Ends the running loop, or the next one to start: its wait at once, its
// walk over the tasks, and the loop after that pass, whatever the stop flag
// holds by then.
void task_manager_stop();
