// Forking and executing the scanner and the agents.
#include "daemon/manager/agent_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "daemon/core/argv_list.h"
#include "daemon/manager/agent_table.h"
#include "daemon/manager/manager_signals.h"
#include "daemon/observers/ce_general.h"
#include "daemon/onaccess/onaccess_device.h"
#include "platform/accounts.h"
#include "platform/event_log.h"
#include "platform/install_paths.h"

namespace {

constexpr u32 kForkFailedEvent = 0x1510005F;
constexpr u32 kExecFailedEvent = 0x1510004F;
constexpr u32 kNoAgentProgramEvent = 0x15100128;
constexpr size_t kPathSize = 256;

// Read by start_scanner_process in the forked child, which sees the values as they stood at the
// fork.
ManagerLaunch g_launch;

void log_errno(u32 event_id, int severity, int err) {
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, severity, event_id, &reason);
}

void log_exec_failed(const char *path, int severity, int err) {
  EventLogArg cmd("Cmd", path);
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, severity, kExecFailedEvent, &cmd, &reason);
}

// The child's first steps: nothing of the manager's signal set-up, and no
// descriptor beyond the standard three survives the exec.
void child_begin() {
  manager_signals_reset();
  // The descriptors are marked, not closed: they stay usable up to the exec and after a failed
  // one.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

// The restricted user of the general settings, all of its ids and its
// groups; nothing without one. A failure ends the child with 77.
void become_restricted_user() {
  CEGeneral *general = ce_general ? ce_general->Get() : nullptr;
  // Without general settings, or with uid -1, the child goes on with the manager's identity.
  if (!general) return;
  if (general->uid != -1) {
    // Groups first: initgroups needs root, which the identity switch gives up.
    initgroups_or_exit(general->user, static_cast<gid_t>(general->gid));
    switch_full_identity(static_cast<uid_t>(general->uid), static_cast<gid_t>(general->gid));
    ce_general_set_user_environment(general);
  }
  general->Unref();
}

// Sleeps delay seconds; false when a signal cut the sleep short.
bool sleep_whole(u32 delay) {
  timespec left{static_cast<time_t>(delay), 0};
  return delay == 0 || nanosleep(&left, &left) == 0;
}

}  // namespace

void manager_launch_set(const ManagerLaunch &launch) { g_launch = launch; }

const char *agent_program_path(const char *name, char *buf, int size) {
  if (!name || !ug_install_dirs || size <= 0) return nullptr;
  if (strcmp(name, "fac") == 0) {
    // The row name "fac" stands for a changing program: with the type "kac" the path ends in
    // "trov_kac".
    name = ug_fac_agent_type;
    if (!name) return nullptr;
  }
  const int n = snprintf(buf, static_cast<size_t>(size), "%s/%s%s",
                         ug_install_dirs->slot[INSTALL_DIR_ELIB], "trov_", name);
  // snprintf returns the length the whole text needs, so n >= size means that buf holds a cut
  // path.
  return n > 0 && n < size ? buf : nullptr;
}

pid_t start_scanner_process() {
  const pid_t pid = fork();
  if (pid < 0) {
    log_errno(kForkFailedEvent, EVENT_CLASS_ERROR, errno);
    _exit(71);
  }
  if (pid > 0) return pid;
  child_begin();
  ArgvList *argv = argv_new();
  argv_add(argv, g_launch.scanner_program);
  argv_add(argv, "--scan-process");
  if (g_launch.stop_scan_process) argv_add(argv, "--stop-scan-process");
  if (g_launch.root_prefix) {
    argv_add(argv, "--prefix");
    argv_add(argv, g_launch.root_prefix);
  }
  if (g_launch.engine_base) {
    argv_add(argv, "--ebase");
    argv_add(argv, g_launch.engine_base);
  }
  execv(g_launch.scanner_program, argv_finish(argv));
  log_exec_failed(g_launch.scanner_program, EVENT_CLASS_ERROR, errno);
  // _exit, not exit: the child holds copies of the manager's exit handlers and unflushed stdio
  // buffers, which must not run or be written twice.
  _exit(71);
}

pid_t start_agent(const char *name, const char *const *args, u32 delay, time_t *start_time,
                  u32 *restart_count) {
  char path[kPathSize];
  // Resolved before the fork, so this _exit ends the calling process and not a child. start_agents
  // tests the path first for that reason.
  if (!agent_program_path(name, path, static_cast<int>(sizeof path))) {
    EventLogArg agent("Agent", name ? name : "NULL");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoAgentProgramEvent, &agent);
    _exit(69);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    log_errno(kForkFailedEvent, EVENT_CLASS_ERROR, errno);
    return 0;
  }
  if (pid > 0) {
    // Taken at the fork, so the child's delay counts as part of its run in the restart rules.
    if (start_time) *start_time = time(nullptr);
    if (restart_count) *restart_count = 0;
    return pid;
  }
  child_begin();
  const AgentEntry *row = agent_row_by_name(name);
  // A name outside the table gets the restricted user too; keeping root takes a row that says so.
  if (!row || !row->keeps_root) become_restricted_user();
  ArgvList *argv = argv_new();
  argv_add(argv, path);
  for (const char *const *arg = args; arg && *arg; ++arg) argv_add(argv, *arg);
  // The child sleeps, not the manager, whose loop goes on. The pid is known meanwhile, and with
  // default handlers a SIGTERM ends the child in its sleep.
  if (!sleep_whole(delay)) _exit(69);
  execv(path, argv_finish(argv));
  log_exec_failed(path, EVENT_CLASS_WARNING, errno);
  // agent_exit_decision takes 69 as "unavailable" and starts the agent again, later if it failed
  // soon after its start.
  _exit(69);
}

void agent_kill(pid_t pid, int signo) { kill(pid, signo == SIGHUP ? SIGTERM : signo); }
