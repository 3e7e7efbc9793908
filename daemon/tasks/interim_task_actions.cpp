// Interim task actions: a rejected task is written to the event log, and a
// task that becomes due is only logged; no action runs yet.
#include "daemon/tasks/task_actions.h"

#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kTaskRejectedEvent = 0x1510017B;

}  // namespace

void sched_report_rejected_task(const JsonSchedTask &task, u32 reason) {
  EventLogArg id("Task", task.Usable() ? task.task_id : -1);
  EventLogArg why("Reason", EventCode{reason});
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kTaskRejectedEvent, &id, &why);
}

void run_task_action(const JsonSchedTask &task, const SchedulerEnvironment *,
                     const char *) {
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "sched", "task %d due; no action runs",
                   task.task_id);
}
