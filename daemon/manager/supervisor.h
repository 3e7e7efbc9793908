// The manager's supervision: starts the scanner, waits until it answers on
// its socket, starts the enabled agents, restarts whatever ends under the
// restart rules of the general settings, and stops everything in order
// when a stop signal arrives.
#pragma once

#include <sys/types.h>

#include <ctime>

#include "platform/types.h"

// What agent_supervisor returns when the scanner's restart limit ended it.
constexpr int kSupervisorRestartLimit = 1;

// Runs until a stop signal (0), until the scanner's restart limit ends it
// (kSupervisorRestartLimit, its last exit named in event 0x15100020) or
// until waiting for children fails (-1, event 0x1510010D). sock_path is
// the scanner's socket path of the general settings (an abstract name).
int agent_supervisor(const char *sock_path);

// The scanner ended with wait_status: logs, restarts it or, at the crash
// limit, notes that, logs the exit and raises SIGTERM in the manager (the
// pid becomes 0).
void on_scanner_exit(pid_t *scanner_pid, u32 *crash_count, time_t *start_time, int wait_status);

// Stops the agents with the noted stop signal (SIGTERM when none), then
// the scanner with SIGTERM, waiting for each. An agent still running a few
// seconds after another signal than SIGTERM gets SIGTERM.
void stop_agents_and_scanner(pid_t scanner_pid);
