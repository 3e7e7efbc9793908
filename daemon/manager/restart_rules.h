// What the manager does when the scanner or an agent ends: pure decisions
// over the child's wait status, its last start, its counter, the restart
// limits of the general settings and the current time. The supervisor
// carries them out.
#pragma once

#include <ctime>

#include "platform/types.h"

// The restart limits of the general settings.
struct RestartLimits {
  u32 unavailable_delay;   // seconds before an agent that reported exit 69 runs again (>= 10)
  u32 unavailable_window;  // an exit 69 this soon after the start waits that delay
  u32 crash_min_delta;     // a crash this soon after the start counts
  u32 crash_max_count;     // counted crashes that end the restarting
};

enum : u32 {
  RESTART_EVENT_SIGNALLED = 0x1510001F,    // Process, Pid, Signal, Time
  RESTART_EVENT_EXIT_FAILED = 0x15100020,  // Process, Pid, Signal (the exit code)
  RESTART_EVENT_EXITED = 0x15100021,       // Process, Pid, Signal (the exit code), Time
};

enum class ExitAction {
  kRestart,      // start the program again after `delay` seconds
  kLeaveDown,    // the program stays down
  kStopManager,  // the manager stops itself as after SIGTERM
};

struct ExitDecision {
  ExitAction action;
  u32 event_id;      // 0: nothing is logged
  int event_signal;  // "Signal": the exit code or the signal number
  u32 event_time;    // "Time" of RESTART_EVENT_SIGNALLED and RESTART_EVENT_EXITED
  u32 delay;
  u32 count;  // the crash or restart counter from now on
};

// 1 for SIGILL, SIGABRT, SIGBUS, SIGFPE and SIGSEGV, else 0: a scanner
// that died by one of these counts towards the crash limit.
int signal_counts_as_crash(int signo);

// The scanner ended with wait_status. Counted failures are crash signals
// and non-zero exit codes within crash_min_delta of the last start (a
// scanner that fails at start is not restarted without bound); a slower one
// sets the counter back to 0. At crash_max_count the manager stops.
ExitDecision scanner_exit_decision(int wait_status, time_t last_start, u32 crash_count,
                                   const RestartLimits &limits, time_t now);

// The agent called name ended with wait_status. An agent whose restart
// count reached crash_max_count stays down silently; exit 0 runs it again
// at once, exit 69 after the unavailable delay when it came within the
// window, exit 1 of "mac" and other exit codes leave it down; a signal
// restarts it at once, counting crash signals like the scanner does.
ExitDecision agent_exit_decision(const char *name, int wait_status, time_t last_start,
                                 u32 restart_count, const RestartLimits &limits, time_t now);
