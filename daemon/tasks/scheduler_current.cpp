// The scanner's current scheduler: built from the settings with the
// daemon's callbacks, replaced on every settings change, and dropped at
// shutdown.
#include <pthread.h>

#include <cerrno>

#include "daemon/tasks/sched_deferral_file.h"
#include "daemon/tasks/sched_notice.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/tasks/task_actions.h"
#include "ipc/config_rpc.h"

namespace {

// The order must follow the fields of SchedulerCallbacks, since the table is filled by position.
const SchedulerCallbacks kDaemonCallbacks = {sched_report_rejected_task, run_task_action,
                                             sched_send_deferral_notice, sched_read_deferral_file,
                                             sched_write_deferral_file};

// Guards only the pointer; holders work on their own references.
pthread_mutex_t current_lock = PTHREAD_MUTEX_INITIALIZER;
// Owns one reference to the scheduler it points to.
Scheduler *current = nullptr;

}  // namespace

// Ends the process when the value cannot be read (EIO) or is absent from the answer (ENOENT), so
// callers need not test for null.
Scheduler *scheduler_create(const char *settings_path) {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", settings_path), 0);
  if (!values) scheduler_settings_unreadable(settings_path, EIO);
  json_t *settings = json_object_get(values, settings_path);
  if (!settings) scheduler_settings_unreadable(settings_path, ENOENT);
  Scheduler *scheduler = new Scheduler(settings, &kDaemonCallbacks);
  // settings is borrowed from values, so values may be released only after the constructor has
  // taken its own reference.
  json_decref(values);
  return scheduler;
}

void scheduler_reload() {
  // Built before the lock is taken, so the configuration read does not hold up
  // scheduler_get_current.
  Scheduler *built = scheduler_create(SCHEDULER_SETTINGS_PATH);
  pthread_mutex_lock(&current_lock);
  Scheduler *old = current;
  built->CopyRunState(old);
  current = built;
  pthread_mutex_unlock(&current_lock);
  // Threads still holding the old scheduler keep it alive; the last one to Unref it destroys it.
  if (old) old->Unref();
}

Scheduler *scheduler_get_current() {
  pthread_mutex_lock(&current_lock);
  Scheduler *scheduler = current;
  // Taken under the lock, or a reload could drop the last reference between reading the pointer
  // and counting this one.
  if (scheduler) scheduler->Ref();
  pthread_mutex_unlock(&current_lock);
  return scheduler;
}

void scheduler_shutdown() {
  pthread_mutex_lock(&current_lock);
  Scheduler *scheduler = current;
  // Cleared first, so later callers get none while the last runs are saved outside the lock. A
  // second shutdown finds nothing and returns.
  current = nullptr;
  pthread_mutex_unlock(&current_lock);
  if (!scheduler) return;
  scheduler->SaveLastRuns();
  scheduler->Unref();
}
