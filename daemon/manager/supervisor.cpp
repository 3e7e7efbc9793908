// The supervision loop, the restarts and the ordered stop.
#include "daemon/manager/supervisor.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/core/launch_log.h"
#include "daemon/manager/agent_process.h"
#include "daemon/manager/agent_table.h"
#include "daemon/manager/manager_signals.h"
#include "daemon/manager/restart_rules.h"
#include "daemon/manager/scanner_socket_name.h"
#include "daemon/observers/ce_general.h"
#include "daemon/protect/protect_services.h"
#include "platform/event_log.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/qor_socket.h"
#include "schema/settings_bounds.h"

namespace {

constexpr u32 kNoProbeSocketEvent = 0x151000E0;
constexpr u32 kWaitFailedEvent = 0x1510010D;
constexpr u32 kUnknownChildEvent = 0x15100102;
constexpr u32 kNoAgentProgramEvent = 0x15100128;
constexpr int kProbeTimeoutMs = 1000;
constexpr int kProbeIntervalMs = 100;
constexpr int kStopGraceMs = 5000;
constexpr int kStopPollMs = 50;
constexpr size_t kSocketNameSize = 256;
constexpr size_t kProgramPathSize = 256;

// Set when the scanner's restart limit ended the supervision.
bool g_restart_limit_reached = false;

// value of the general settings' member within its row of the bounds
// table: a file edited by hand never makes an agent sleep for years or
// leaves every agent down after its first exit.
u32 bounded(const char *key, u32 value) {
  // The bounds table is keyed by the settings path, a dot and the member's name.
  const std::string member = std::string(kGeneralSettingsPath) + "." + key;
  const int64_t low = settings_bound_low(member.c_str());
  const int64_t high = settings_bound_high(member.c_str());
  return static_cast<u32>(std::clamp<int64_t>(value, low, high));
}

// Read anew for each exit, so changed settings count from the next decision on. ce_general must be
// set before a child ends.
RestartLimits current_limits() {
  CEGeneral *general = ce_general->Get();
  const u32 delay =
      bounded("restart_ex_unavailable_time_delay", general->restart_ex_unavailable_time_delay);
  // The window runs from the fork and so includes the child's sleep. With a delay of 10 it is 19
  // s: an agent held back for 10 s that reports 69 within 9 s of running is held back again.
  const RestartLimits limits{delay, delay + 9,
                             general->restart_sigerr_time_min_delta,
                             bounded("restart_sigerr_max_count", general->restart_sigerr_max_count)};
  general->Unref();
  return limits;
}

void log_exit(const ExitDecision &d, const char *process, pid_t pid) {
  if (!d.event_id) return;
  EventLogArg name("Process", process);
  EventLogArg child("Pid", static_cast<long long>(pid));
  EventLogArg code("Signal", d.event_signal);
  EventLogArg time("Time", d.event_time);
  // RESTART_EVENT_EXIT_FAILED carries no Time, as nothing is started after it.
  const bool timed = d.event_id != RESTART_EVENT_EXIT_FAILED;
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, d.event_id, &name, &child, &code,
                  timed ? &time : nullptr);
}

int wait_failed(int err) {
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kWaitFailedEvent, &reason);
  return -1;
}

void restart_agent(AgentEntry *row, int wait_status) {
  const ExitDecision d = agent_exit_decision(row->name, wait_status, row->start_time,
                                             row->restart_count, current_limits(), time(nullptr));
  log_exit(d, row->name, row->pid);
  // The decision's count is kept: start_agent gets no counter below, because it would set it to 0.
  row->restart_count = d.count;
  // A row left down keeps no pid: a stop must never signal a reused one.
  row->pid = d.action == ExitAction::kRestart
                 ? start_agent(row->name, nullptr, d.delay, &row->start_time, nullptr)
                 : 0;
  // Pid 0 means left down or a failed fork. Either way the row drops out of the pid lookup and the
  // ordered stop, and since start_agents runs once, the agent stays down.
  if (row->pid == 0) row->started = AGENT_DOWN;
}

void start_agents() {
  for (AgentEntry &row : agent_table) {
    if (!row.enabled()) continue;
    // An on-access agent of no kind the settings name stays down, named in
    // an event, and the manager goes on.
    char program[kProgramPathSize];
    // Tested here because start_agent would end the whole manager for a name without a path.
    if (!agent_program_path(row.name, program, static_cast<int>(sizeof program))) {
      EventLogArg agent("Agent", row.name);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoAgentProgramEvent, &agent);
      continue;
    }
    row.pid = start_agent(row.name, nullptr, 0, &row.start_time, &row.restart_count);
    if (row.pid == 0) continue;
    row.started = AGENT_STARTED;
    launch_log("starting agent %s pid %i", row.name, static_cast<int>(row.pid));
  }
}

// Blocking wait for pid, EINTR retried.
void reap(pid_t pid) {
  int status;
  // Any other error, such as ECHILD for a child already reaped, ends the wait as well.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// An agent asked with another signal than SIGTERM (SIGUSR1: write your
// statistics) may keep running; after a grace period it gets SIGTERM.
void reap_agent(pid_t pid, int signo) {
  if (signo != SIGTERM) {
    int status;
    // At most 100 polls of 50 ms, so 5 s for this agent.
    for (int waited = 0; waited < kStopGraceMs; waited += kStopPollMs) {
      // Not 0 means that the child was reaped or that there is none to wait for.
      if (waitpid(pid, &status, WNOHANG) != 0) return;
      const timespec pause{0, kStopPollMs * 1000000L};
      nanosleep(&pause, nullptr);
    }
    kill(pid, SIGTERM);
  }
  reap(pid);
}

_qor_sockaddr_t_ *scanner_address(const char *sock_path) {
  char name[kSocketNameSize] = {};
  // The NUL at name[0] makes the name abstract. At most 254 bytes follow, which leaves the last of
  // the 256 as the terminator.
  strncpy(name + 1, sock_path, sizeof name - 2);
  _qor_sockaddr_t_ *address = qor_sockaddr_create_unix(name);
  if (!address) qor_out_of_memory();
  return address;
}

int stopped(pid_t scanner, _qor_sockaddr_t_ *address, const sigset_t *unblocked) {
  // The stop signals are still blocked here, so a second one stays pending and cannot change the
  // signal the agents are stopped with.
  stop_agents_and_scanner(scanner);
  qor_sockaddr_destroy(address);
  sigprocmask(SIG_SETMASK, unblocked, nullptr);
  return g_restart_limit_reached ? kSupervisorRestartLimit : 0;
}

// The caller passes errno by value, since the clean-up here may overwrite it before it is logged.
int failed(int err, _qor_sockaddr_t_ *address, const sigset_t *unblocked) {
  qor_sockaddr_destroy(address);
  sigprocmask(SIG_SETMASK, unblocked, nullptr);
  return wait_failed(err);
}

int new_probe() {
  const int probe = qor_socket_create(QOR_AF_UNIX | QOR_SOCK_STREAM);
  if (probe >= 0) return probe;
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoProbeSocketEvent, &reason);
  _exit(71);
}

// Another process may hold the socket name: only the scanner's own answer
// counts.
bool answered_by(int probe, pid_t scanner) {
  // The kernel supplies these credentials, and for a listening socket they name the process that
  // called listen.
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         length == sizeof peer && peer.pid == scanner;
}

}  // namespace

void on_scanner_exit(pid_t *scanner_pid, u32 *crash_count, time_t *start_time, int wait_status) {
  const ExitDecision d = scanner_exit_decision(wait_status, *start_time, *crash_count,
                                               current_limits(), time(nullptr));
  if (d.action == ExitAction::kStopManager) {
    // The last exit is named: the manager ends for it with a failure.
    EventLogArg name("Process", "trov_daemon");
    EventLogArg child("Pid", static_cast<long long>(*scanner_pid));
    // The status holds either an exit code or a signal number; the event has one field for both.
    EventLogArg code("Signal", WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                                      : WTERMSIG(wait_status));
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, RESTART_EVENT_EXIT_FAILED, &name,
                    &child, &code);
    g_restart_limit_reached = true;
    *scanner_pid = 0;
    // The supervisor has SIGTERM blocked, so it stays pending until the next nap or wait lets
    // on_stop_signal note it. The loop then goes to stopped, where the pid of 0 set above keeps
    // the reaped scanner from being signalled.
    raise(SIGTERM);
    return;
  }
  // Logged while *scanner_pid still names the process that ended.
  log_exit(d, "trov_daemon", *scanner_pid);
  *crash_count = d.count;
  *scanner_pid = start_scanner_process();
  *start_time = time(nullptr);
}

void stop_agents_and_scanner(pid_t scanner_pid) {
  // SIGTERM stands in when no signal has been noted.
  const int signo = ug_signal_invoked ? ug_signal_invoked : SIGTERM;
  // The same mapping as in agent_kill, so that reap_agent knows what the agent really received:
  // after SIGHUP it waits without a limit, after SIGUSR1 it allows the grace period.
  const int sent = signo == SIGHUP ? SIGTERM : signo;
  // All agents are signalled before the first wait, so they shut down side by side.
  for (AgentEntry &row : agent_table) {
    // A row that is down may have pid 0, and kill with 0 would signal the manager's own process
    // group.
    if (row.started != AGENT_STARTED) continue;
    row.stop(row.pid, signo);
    row.started = AGENT_STOPPING;
    launch_log("killing agent %s pid %i", row.name, static_cast<int>(row.pid));
  }
  for (AgentEntry &row : agent_table) {
    if (row.started != AGENT_STOPPING) continue;
    launch_log("waiting for agent %s pid %i", row.name, static_cast<int>(row.pid));
    reap_agent(row.pid, sent);
    // After the reap, when the proxy agent no longer runs.
    if (strcmp(row.name, "proxy") == 0) proxy_iptables_cleanup();
    launch_log("agent %s pid %i finished", row.name, static_cast<int>(row.pid));
    row.started = AGENT_DOWN;
  }
  // No scanner is left after the restart limit; as with the agents, pid 0 must not reach kill.
  if (scanner_pid == 0) return;
  launch_log("killing scanner pid %i", static_cast<int>(scanner_pid));
  // The scanner goes last and gets SIGTERM whatever signal the manager received.
  kill(scanner_pid, SIGTERM);
  reap(scanner_pid);
  launch_log("scanner pid %i finished", static_cast<int>(scanner_pid));
}

// Runs in two phases. The first probes the socket until the scanner itself answers, replacing a
// scanner that ends meanwhile; then the agents are started, once. The second sleeps until a signal
// is noted and restarts what has ended. Both leave through stopped or failed, which free the
// address and lift the signal block.
int agent_supervisor(const char *sock_path) {
  sigset_t unblocked;
  manager_signals_block(&unblocked);
  pid_t scanner = start_scanner_process();
  u32 crashes = 0;
  // Left at 0 for the first scanner, so its first crash looks like the end of a long run and is
  // not counted.
  time_t started = 0;
  int probe = new_probe();
  _qor_sockaddr_t_ *address = scanner_address(sock_path);
  char probed[kSocketNameSize];
  strncpy(probed, sock_path, sizeof probed - 1);
  probed[sizeof probed - 1] = '\0';
  for (;;) {
    if (ug_signal_invoked) {
      qor_socket_close(probe);
      return stopped(scanner, address, &unblocked);
    }
    if (manager_child_exited) {
      manager_child_exited = 0;
      int status;
      // Pid 0 would make waitpid wait for the whole process group, so without a scanner the call
      // is skipped.
      const pid_t ended = scanner ? waitpid(scanner, &status, WNOHANG) : 0;
      if (ended < 0 && errno != EINTR) {
        // Saved because closing the socket may change errno.
        const int err = errno;
        qor_socket_close(probe);
        return failed(err, address, &unblocked);
      }
      if (ended > 0) on_scanner_exit(&scanner, &crashes, &started, status);
    }
    // A scanner that found its name taken listens on a fallback name.
    const char *listening = scanner_socket_path(scanner, sock_path);
    if (strcmp(listening, probed) != 0) {
      qor_sockaddr_destroy(address);
      address = scanner_address(listening);
      // Copies at most 255 bytes, so the NUL set in the last byte before the loop stays.
      strncpy(probed, listening, sizeof probed - 1);
    }
    if (scanner && qor_socket_connect_timeout(probe, address, kProbeTimeoutMs) == 0) {
      if (answered_by(probe, scanner)) break;
      // A connected socket cannot be used for another connect, so the next probe needs a new one.
      qor_socket_close(probe);
      probe = new_probe();
    }
    // A scanner that ends cuts the nap short, so its exit is handled at once.
    manager_signals_nap(&unblocked, kProbeIntervalMs);
  }
  qor_socket_close(probe);
  if (!manager_child_exited) start_agents();

  for (;;) {
    manager_signals_wait(&unblocked);
    if (ug_signal_invoked) return stopped(scanner, address, &unblocked);
    manager_child_exited = 0;
    // Several exits can merge into one SIGCHLD, so children are reaped until waitpid returns 0.
    for (;;) {
      int status;
      const pid_t ended = waitpid(-1, &status, WNOHANG);
      if (ended == 0) break;
      if (ended < 0) {
        if (errno == EINTR) continue;
        return failed(errno, address, &unblocked);
      }
      if (ended == scanner) {
        on_scanner_exit(&scanner, &crashes, &started, status);
        if (!scanner) break;  // the manager stops itself
      } else if (AgentEntry *row = agent_row_by_pid(ended)) {
        if (row->started == AGENT_STARTED) restart_agent(row, status);
      } else {
        // The child is reaped already; without a row there is nothing to restart, so it is just
        // logged.
        EventLogArg pid("Pid", static_cast<long long>(ended));
        event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUnknownChildEvent, &pid);
      }
    }
  }
}
