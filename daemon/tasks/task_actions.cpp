// The scheduler's run-action callback: the last-run report for the GUI
// clients, then the task's action by its type; and the report of a task the
// scheduler rejected.
#include "daemon/tasks/task_actions.h"

#include <cstdlib>
#include <string>

#include "daemon/tasks/sched_requests.h"
#include "engine/translate/translator.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kTaskRejectedEvent = 0x1510017B;
constexpr u32 kAtSignRefusedEvent = 0x15100100;
constexpr u32 kUnknownActionTargets = EVENT_TARGET_STDERR | EVENT_TARGET_SYSLOG;

// A command text that starts with "@" is never run.
bool refused_command(const char *command) {
  // Only the first byte decides: "@touch x" is refused, "touch @x" is not. A null command is not
  // refused either; run_task_action then hands the shell an empty text.
  if (!command || command[0] != '@') return false;
  EventLogArg reason("Reason", command);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kAtSignRefusedEvent, &reason);
  return true;
}

void startup_scan(const JsonSchedTask &task, const SchedCommon &common) {
  static const char *const kTargets[] = {"/etc", "/sbin", "/usr/sbin", "/bin", "/usr/bin"};
  SchedScanLaunch launch;
  // With an empty profile the argument vector carries no --profile, as the start-up case of the
  // tests expects.
  launch.profile = "";
  launch.targets = kTargets;
  launch.target_count = sizeof kTargets / sizeof kTargets[0];
  // Of the task's scan arguments only the priority counts here; its own profile, targets and
  // excludes have no effect on a start-up scan.
  launch.priority = task.uscan_args.sscan_priority;
  launch.task_id = static_cast<u32>(task.task_id);
  launch.common = common;
  launch.startup = true;
  launch_scheduled_scan(launch);
}

}  // namespace

void sched_report_rejected_task(const JsonSchedTask &task, u32 reason) {
  // The translated text is freed at the end, while user_text stays the task's. name may point at
  // either, so the free must come after the event is written. Without a translation the name falls
  // back to user_text, then to an empty text.
  char *translated = task.Usable() && task.name.use_default
                         ? translator_get_text(static_cast<u32>(task.name.ids_of_default_text))
                         : nullptr;
  const char *name = translated          ? translated
                     : task.Usable() && task.name.user_text ? task.name.user_text
                                                            : "";
  EventLogArg which("Task", name);
  EventLogArg why("Reason", EventCode{reason});
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kTaskRejectedEvent, &which, &why);
  free(translated);
}

void run_task_action(const JsonSchedTask &task, const SchedulerEnvironment *environment,
                     const char *external_command_user) {
  // Sent ahead of the action, so that the GUI clients already have the report when a scanner is
  // forked.
  sched_send_last_runs(DaemonDest::Gui, 0);
  // Holds the task's uuid pointers, not copies, so it must not be used after the task is gone.
  const SchedCommon common = {task.machine_uuid, task.command_uuid,
                              static_cast<u32>(task.zal_plugin_id)};
  const u32 task_id = static_cast<u32>(task.task_id);
  switch (task.action_type) {
    case SCHED_ACTION_SHELL_COMMAND:
      if (!refused_command(task.usercmd_args))
        run_shell_command(task.usercmd_args ? task.usercmd_args : "", environment,
                          external_command_user);
      break;
    case SCHED_ACTION_UPDATE:
      sched_request_update(task_id, common);
      break;
    case SCHED_ACTION_LOG_MAINTENANCE:
      sched_log_maintenance(environment);
      break;
    case SCHED_ACTION_SCAN:
      sched_scan_action(task_id, common, task.uscan_args);
      break;
    case SCHED_ACTION_STARTUP_SCAN:
      startup_scan(task, common);
      break;
    case SCHED_ACTION_CLEAN_UPDATE:
      sched_request_clean_update(task_id, common);
      break;
    // Values outside 1 to 6, such as 0 or 9, end here: the event is written and no action runs.
    default:
      event_log_printf(kUnknownActionTargets, EVENT_CLASS_WARNING, "warning",
                       "Unknown scheduler action %d", task.action_type);
      break;
  }
}
