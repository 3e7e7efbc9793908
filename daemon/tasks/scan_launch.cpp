// Scans started for tasks and management commands: the command-line
// scanner's argument vector, its start on the run loop, and the reports of
// its start and end to the management link.
#include <atomic>
#include <string>
#include <vector>

#include "daemon/mgmt/mdm_task_status.h"
#include "daemon/tasks/task_actions.h"
#include "ipc/run_cmd_async.h"
#include "platform/btree.h"
#include "platform/event_log.h"
#include "platform/install_paths.h"

namespace {

// Turns a scan request into an argument vector, starts the scanner asynchronously and reports its
// progress. sched_scan_action fills a SchedScanLaunch from a task's stored arguments, and
// launch_scheduled_scan adds the program path and hands over the status callback with the
// request's identifiers. That callback later passes the start and the outcome to the current
// status sender, which can be replaced.
constexpr u32 kScanWithoutTargetsEvent = 0x151000A6;

enum : u32 {
  kTaskStarted = 0,
  kTaskSucceeded = 1,
  kTaskFailed = 2,
};

void send_task_status(const SchedCommon &common, u32 status) {
  const mdm_command_t command = {common.machine_uuid, common.command_uuid, common.plugin_id};
  mdm_send_task_status(&command, status, 0);
}

// Atomic, so a sender can be swapped in while a callback loads the pointer.
std::atomic<sched_task_status_fn> g_status_sender{send_task_status};

const char *priority_option(i32 priority) {
  switch (priority) {
    case SCHED_PRIORITY_NORMAL: return "--priority=normal";
    case SCHED_PRIORITY_IDLE: return "--priority=idle";
    case SCHED_PRIORITY_LOWER: return "--priority=lower";
    // Null makes the caller leave the option out, so an unlisted priority adds no argument.
    default: return nullptr;
  }
}

}  // namespace

void sched_task_status_sender_set(sched_task_status_fn sender) {
  // Null puts the default sender back, so the pointer that the callback calls is never null.
  g_status_sender.store(sender ? sender : send_task_status);
}

std::vector<std::string> sched_scan_arguments(const SchedScanLaunch &launch) {
  std::vector<std::string> args = {"--scheduler"};
  if (const char *priority = priority_option(launch.priority)) args.push_back(priority);
  if (launch.shutdown_after_scan)
    args.push_back(launch.shutdown_locked ? "--shutdown-after-scan-locked"
                                          : "--shutdown-after-scan");
  if (launch.scan_log) {
    args.push_back("--scanlog");
    // Task 7 with no log user gives "7:"; the colon is kept, so the value has the same shape
    // either way.
    args.push_back(std::to_string(launch.task_id) + ":" + (launch.log_user ? launch.log_user : ""));
  }
  if (launch.readonly) args.push_back("--readonly");
  if (launch.profile && launch.profile[0]) args.push_back(std::string("--profile=") + launch.profile);
  if (launch.startup) args.push_back("--startup");
  if (launch.common.command_uuid && launch.common.command_uuid[0]) {
    args.push_back("--command-uuid");
    args.push_back(launch.common.command_uuid);
  }
  // The missing targets are only logged: the vector is still returned, ending in "--".
  if (launch.target_count == 0)
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kScanWithoutTargetsEvent);
  for (const std::string &mask : launch.excludes) args.push_back("--exclude=" + mask);
  // By the usual convention this ends the options, so a target that begins with a dash is not
  // taken for one. Options must therefore be added above it.
  args.push_back("--");
  for (u32 i = 0; i < launch.target_count; ++i) args.push_back(launch.targets[i]);
  return args;
}

void launch_scheduled_scan(const SchedScanLaunch &launch) {
  const char *lib = ug_install_dirs && ug_install_dirs->slot[INSTALL_DIR_LIB]
                        ? ug_install_dirs->slot[INSTALL_DIR_LIB]
                        : id_linux[INSTALL_DIR_LIB];
  std::vector<std::string> args = sched_scan_arguments(launch);
  args.insert(args.begin(), std::string(lib) + "/trov_sci");
  std::vector<char *> argv;
  // These pointers refer to the strings in args, so the program path has to be inserted first and
  // args must stay unchanged until Create has been called.
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  RunCmdAsyncC::Create(argv.data(), 0, -1, sched_scan_status_callback,
                       new RefObjScanParams(launch.common), nullptr);
}

void sched_scan_action(u32 task_id, const SchedCommon &common, const JsonUscanArgs &args) {
  SchedScanLaunch launch;
  launch.profile = args.profile;
  launch.targets = args.targets.items;
  launch.target_count = args.targets.count;
  for (btree_node *node = BtreeFirst(args.excludes); node; node = BtreeNext(node))
    launch.excludes.emplace_back(static_cast<const char *>(node->data));
  launch.log_user = args.log_user;
  launch.readonly = args.readonly != 0;
  launch.task_id = task_id;
  launch.scan_log = true;
  launch.shutdown_after_scan = args.shutdown_after_scan != 0;
  launch.shutdown_locked = args.shutdown_after_scan_locked != 0;
  launch.common = common;
  launch_scheduled_scan(launch);
}

void sched_scan_status_callback(RunCmdAsyncC *run, long event, RefObj *params) {
  const auto *scan = static_cast<const RefObjScanParams *>(params);
  // Plugin id 0 means there is nobody to report to, so neither the start nor the end is sent.
  if (!scan || scan->plugin_id == 0) return;
  // The two id pointers borrow from scan's strings and are valid only while params lives; a sender
  // that keeps them must copy.
  const SchedCommon common = {scan->machine_uuid.c_str(), scan->command_uuid.c_str(),
                              scan->plugin_id};
  if (event == RUN_ASYNC_STARTED)
    g_status_sender.load()(common, kTaskStarted);
  else if (event == RUN_ASYNC_REAPED)
    g_status_sender.load()(common, run->ExitStatus() == 0 ? kTaskSucceeded : kTaskFailed);
}
