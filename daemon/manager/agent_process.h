// Starting and signalling the manager's children: the scanner (a second
// trov_daemon with "--scan-process") and the agent programs "trov_<name>"
// of the install's library directory. Children keep only descriptors 0-2,
// start with default signal handling, and agents run as the restricted
// user of the general settings with all of its ids and groups.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include "platform/types.h"

// What the manager starts; the texts are the caller's and outlive the run.
struct ManagerLaunch {
  const char *scanner_program;  // "<sbin>/trov_daemon"
  const char *root_prefix;      // handed on as "--prefix"; none when not given
  const char *engine_base;      // handed on as "--ebase"; none when not given
  bool stop_scan_process;       // handed on as "--stop-scan-process"
};

void manager_launch_set(const ManagerLaunch &launch);

// "<library directory of ug_install_dirs>/trov_<name>" into buf ("fac":
// the on-access agent type in place of the name) -> buf; NULL without a
// name, install record or such type, or when the path does not fit.
const char *agent_program_path(const char *name, char *buf, int size);

// Forks and executes the scanner -> its pid. A failed fork ends the
// manager (event 0x1510005F, status 71); a failed exec ends the child
// (event 0x1510004F, status 71).
pid_t start_scanner_process();

// Forks one agent, which runs after delay seconds -> its pid, or 0 when
// the fork failed (event 0x1510005F). args: NULL-terminated extra
// arguments, or none. In the parent *start_time becomes now and
// *restart_count 0, each when given. A name without a program path ends
// the manager (event 0x15100128, status 69). The child ends with 77 when
// the user switch fails, 69 when its delay is cut short or the exec fails.
pid_t start_agent(const char *name, const char *const *args, u32 delay, time_t *start_time,
                  u32 *restart_count);

// The stop function of every agent: SIGHUP becomes SIGTERM.
void agent_kill(pid_t pid, int signo);
