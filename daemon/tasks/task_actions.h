// What the scheduler's tasks do: the two task-side operations of the
// daemon's scheduler callbacks, and the scan and update building blocks the
// management link also starts for its commands.
#pragma once

#include <string>
#include <vector>

#include "daemon/settings/sched_task.h"
#include "daemon/tasks/scheduler.h"
#include "ipc/refobj.h"
#include "platform/types.h"

class RunCmdAsyncC;

enum SchedActionType : i32 {
  SCHED_ACTION_SHELL_COMMAND = 1,
  SCHED_ACTION_UPDATE = 2,
  SCHED_ACTION_LOG_MAINTENANCE = 3,
  SCHED_ACTION_SCAN = 4,
  SCHED_ACTION_STARTUP_SCAN = 5,
  SCHED_ACTION_CLEAN_UPDATE = 6,
};

// The management identity of a task: machine and command uuid (none or
// empty), and the management plug-in id (0: the task is the appliance's
// own).
struct SchedCommon {
  const char *machine_uuid;
  const char *command_uuid;
  u32 plugin_id;
};

enum SchedScanPriority : i32 {
  SCHED_PRIORITY_NONE = 0,
  SCHED_PRIORITY_LOWER = 1,
  SCHED_PRIORITY_NORMAL = 2,
  SCHED_PRIORITY_IDLE = 3,
};

// What the command-line scanner's argument vector is built from.
struct SchedScanLaunch {
  const char *profile = nullptr;
  const char *const *targets = nullptr;
  u32 target_count = 0;
  std::vector<std::string> excludes;  // in ascending byte order
  const char *log_user = nullptr;
  i32 priority = SCHED_PRIORITY_NONE;
  bool readonly = false;
  u32 task_id = 0;
  bool scan_log = false;
  bool shutdown_after_scan = false;
  bool shutdown_locked = false;
  SchedCommon common{};
  bool startup = false;
};

// The command identity a scan run reports its start and end for.
class RefObjScanParams : public RefObj {
 public:
  explicit RefObjScanParams(const SchedCommon &common)
      : machine_uuid(common.machine_uuid ? common.machine_uuid : ""),
        command_uuid(common.command_uuid ? common.command_uuid : ""),
        plugin_id(common.plugin_id) {}

  const std::string machine_uuid;
  const std::string command_uuid;
  const u32 plugin_id;

 protected:
  ~RefObjScanParams() override = default;
};

// Reports a task the scheduler rejected, with the reason's message id.
void sched_report_rejected_task(const JsonSchedTask &task, u32 reason);
// Runs the task's action; environment none for a scheduled run,
// external_command_user the account shell commands run under.
void run_task_action(const JsonSchedTask &task, const SchedulerEnvironment *environment,
                     const char *external_command_user);

// Runs command through "/bin/sh -c" in a detached process with the
// environment and the install's PATH, as user (none or empty: as the
// daemon); waits only for the start.
void run_shell_command(const char *command, const SchedulerEnvironment *environment,
                       const char *user);
// The disk-log retention, then the report clearing by the daemon program.
void sched_log_maintenance(const SchedulerEnvironment *environment);

// Starts the command-line scanner for a scan task's arguments.
void sched_scan_action(u32 task_id, const SchedCommon &common, const JsonUscanArgs &args);
// The scanner's arguments after its program, in order.
std::vector<std::string> sched_scan_arguments(const SchedScanLaunch &launch);
// Starts "<lib>/trov_sci" with those arguments on the run loop; the daemon
// does not wait for the scan.
void launch_scheduled_scan(const SchedScanLaunch &launch);
// The scan run's notifications: its start (0) and its end (1 exit status
// 0, else 2) go to the management link when the task came from there.
void sched_scan_status_callback(RunCmdAsyncC *run, long event, RefObj *params);

// Where a scan run's status goes: mdm_send_task_status unless a test puts
// a recorder here (none restores it).
using sched_task_status_fn = void (*)(const SchedCommon &common, u32 status);
void sched_task_status_sender_set(sched_task_status_fn sender);

// The update request (5) on the daemon's own connection: a module update,
// or one that first clears the downloaded update files.
void sched_request_update(u32 task_id, const SchedCommon &common);
void sched_request_clean_update(u32 task_id, const SchedCommon &common);
