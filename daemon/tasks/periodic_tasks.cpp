// The periodic-task list and its due rule.
#include "daemon/tasks/periodic_tasks.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "platform/event_log.h"

namespace {

// Keeps one process-wide list of functions, each with a period and a last-run time, and runs those
// whose period has passed. Registration stores a computed last run, so a single comparison serves
// both first and later runs. The list must be created before tasks are registered.
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr i64 kSecondsPerMinute = 60;

PeriodicTaskList *process_list = nullptr;

}  // namespace

i64 periodic_task_initial_last_run(i64 now, i32 period_minutes, i32 first_minutes) {
  // With now 1000, period 5 and first 3 this gives 880, so the task is first due at 1181. Widening
  // first_minutes makes the subtraction 64-bit.
  return now + (static_cast<i64>(first_minutes) - period_minutes) * kSecondsPerMinute;
}

bool periodic_task_due(i64 now, i32 period_minutes, i64 last_run) {
  return period_minutes != 0 && now - last_run > period_minutes * kSecondsPerMinute;
}

void PeriodicTaskList::Add(periodic_task_fn fn, i32 period_minutes, i32 first_minutes, i64 now) {
  try {
    tasks_.push_back({fn, period_minutes,
                      periodic_task_initial_last_run(now, period_minutes, first_minutes)});
  } catch (const std::bad_alloc &) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
    abort();
  }
}

void PeriodicTaskList::RunDue(i64 now, const std::function<bool()> &stop_early) {
  for (Task &task : tasks_) {
    if (periodic_task_due(now, task.period_minutes, task.last_run)) {
      task.fn();
      // Stamping the pass's time means missed periods are not made up: a late pass runs the task
      // once.
      task.last_run = now;
    }
    if (stop_early()) return;
  }
}

void periodic_tasks_create() {
  if (!process_list) process_list = new PeriodicTaskList;
}

void periodic_tasks_free() {
  delete process_list;
  process_list = nullptr;
}

PeriodicTaskList *periodic_tasks() { return process_list; }

int periodic_task_add(periodic_task_fn fn, i32 period_minutes, i32 first_minutes) {
  if (!process_list) return -1;
  process_list->Add(fn, period_minutes, first_minutes, static_cast<i64>(time(nullptr)));
  return 0;
}
