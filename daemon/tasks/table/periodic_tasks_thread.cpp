// The periodic-tasks thread body and its stop.
#include "daemon/tasks/table/periodic_tasks_thread.h"

#include <unistd.h>

#include <csignal>

#include "daemon/tasks/periodic_tasks.h"
#include "daemon/tasks/table/periodic_task_table.h"
#include "daemon/tasks/thread_tag.h"
#include "platform/event_log.h"

void *periodic_tasks_thread(void *flags) {
  event_log_set_thread_tag(thread_tag_make(static_cast<u32>(getpid()), 0, 0));
  periodic_tasks_create();
  for (const PeriodicTaskRow &row : periodic_task_table(periodic_task_conditions()))
    periodic_task_add(row.fn, row.period_minutes, row.first_minutes);
  // Other threads still run: end without running the process's destructors.
  if (task_manager_loop(*static_cast<const TaskLoopFlags *>(flags)) != 0) _exit(1);
  periodic_tasks_free();
  return nullptr;
}

void periodic_tasks_thread_stop(pthread_t thread) {
  pthread_kill(thread, SIGTERM);
  // When the handler runs is up to the system (a sanitizer may hold it back
  // until the thread leaves its wait): the loop is ended through its own
  // condition instead.
  task_manager_stop();
}
