// The task manager's tick loop. Its wait is a condition wait, so that the
// stop cannot be lost between the flag test and the sleep as it can with a
// signal; a stop asked through the condition ends the loop also when the
// stop signal's handler runs late or not at all on the loop's thread.
#include "daemon/tasks/task_manager.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "daemon/core/presentation_mode.h"
#include "daemon/tasks/periodic_tasks.h"
#include "daemon/tasks/scheduler.h"

namespace {

std::atomic<bool> enabled{true};

pthread_mutex_t wake_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake_cond;
// Set under wake_mutex, so a waiter cannot miss it between its test and its
// wait; cleared by the loop it ended.
std::atomic<bool> stop_asked{false};

pthread_once_t cond_once = PTHREAD_ONCE_INIT;
void init_cond() {
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0 ||
      pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) != 0 ||
      pthread_cond_init(&wake_cond, &attributes) != 0)
    abort();
  pthread_condattr_destroy(&attributes);
}

bool stopping(const TaskLoopFlags &flags) { return *flags.stop || stop_asked.load(); }

// Waits one tick, or less when stopped.
void wait_tick(const TaskLoopFlags &flags) {
  pthread_once(&cond_once, init_cond);
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += TASK_MANAGER_TICK_SECONDS;
  pthread_mutex_lock(&wake_mutex);
  while (!stopping(flags))
    if (pthread_cond_timedwait(&wake_cond, &wake_mutex, &until) == ETIMEDOUT) break;
  pthread_mutex_unlock(&wake_mutex);
}

}  // namespace

void task_manager_set_enabled(bool on) { enabled.store(on); }
bool task_manager_enabled() { return enabled.load(); }

void task_manager_pass(const TaskLoopFlags &flags, i64 now) {
  PeriodicTaskList *tasks = periodic_tasks();
  if (enabled.load()) {
    // Scheduled tasks wait while the user presents; their events stay raised.
    if (!presentation_mode_active()) {
      if (Scheduler *scheduler = scheduler_get_current()) {
        scheduler->Check(now);
        scheduler->Unref();
      }
    }
    if (tasks) tasks->RunDue(now, [&flags] { return stopping(flags) || *flags.dump; });
  }
  if (*flags.dump) {
    if (flags.dump_trace) flags.dump_trace();
    *flags.dump = 0;
  }
}

int task_manager_loop(const TaskLoopFlags &flags) {
  for (;;) {
    task_manager_pass(flags, static_cast<i64>(time(nullptr)));
    if (stopping(flags)) break;
    wait_tick(flags);
  }
  stop_asked.store(false);
  return 0;
}

void task_manager_stop() {
  pthread_once(&cond_once, init_cond);
  pthread_mutex_lock(&wake_mutex);
  stop_asked.store(true);
  pthread_cond_broadcast(&wake_cond);
  pthread_mutex_unlock(&wake_mutex);
}
