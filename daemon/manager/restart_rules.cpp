// The restart rules of the scanner and the agents.
#include "daemon/manager/restart_rules.h"

#include <sys/wait.h>

#include <csignal>
#include <cstring>

namespace {

// Also the status of a start_agent child whose exec failed.
constexpr int kUnavailableExitCode = 69;

// Unsigned on purpose: a clock that went back makes the run look long.
bool within(time_t last_start, time_t now, u32 delta) {
  // A start 5 s ahead of now gives -5, which as u64 is close to 2^64 and so not below any delta.
  return static_cast<u64>(now - last_start) < delta;
}

// With a min_delta of 60, a run of 59 s turns a count of 1 into 2, and a run of 60 s sets it to 0.
u32 counted(u32 count, time_t last_start, time_t now, u32 min_delta) {
  return within(last_start, now, min_delta) ? count + 1 : 0;
}

// Ended by a signal: logged, restarted at once; a crash signal counts.
void signalled(ExitDecision *d, int wait_status, time_t last_start, const RestartLimits &limits,
               time_t now) {
  const int signo = WTERMSIG(wait_status);
  // Other signals, such as SIGKILL, leave the count as it was.
  if (signal_counts_as_crash(signo))
    d->count = counted(d->count, last_start, now, limits.crash_min_delta);
  d->event_id = RESTART_EVENT_SIGNALLED;
  d->event_signal = signo;
}

}  // namespace

int signal_counts_as_crash(int signo) {
  return signo == SIGILL || signo == SIGABRT || signo == SIGBUS || signo == SIGFPE ||
                 signo == SIGSEGV
             ? 1
             : 0;
}

ExitDecision scanner_exit_decision(int wait_status, time_t last_start, u32 crash_count,
                                   const RestartLimits &limits, time_t now) {
  ExitDecision d{ExitAction::kRestart, 0, 0, 0, 0, crash_count};
  // Tested before the status: with a limit of 3, the failure that raises the count to 3 still
  // restarts, and the next exit stops the manager, even an exit 0.
  if (crash_count >= limits.crash_max_count) {
    d.action = ExitAction::kStopManager;
    return d;
  }
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    if (code != 0) {
      d.event_id = RESTART_EVENT_EXITED;
      d.event_signal = code;
      d.count = counted(crash_count, last_start, now, limits.crash_min_delta);
    }
  } else if (WIFSIGNALED(wait_status)) {
    signalled(&d, wait_status, last_start, limits, now);
  }
  return d;
}

ExitDecision agent_exit_decision(const char *name, int wait_status, time_t last_start,
                                 u32 restart_count, const RestartLimits &limits, time_t now) {
  ExitDecision d{ExitAction::kRestart, 0, 0, 0, 0, restart_count};
  if (restart_count >= limits.crash_max_count) {
    d.action = ExitAction::kLeaveDown;
    return d;
  }
  if (WIFSIGNALED(wait_status)) {
    signalled(&d, wait_status, last_start, limits, now);
    return d;
  }
  // The supervisor waits without WUNTRACED, so a status that is no signal is an exit.
  const int code = WEXITSTATUS(wait_status);
  if (code == 0) {
    d.count = 0;
    return d;
  }
  if (code == kUnavailableExitCode) {
    d.event_id = RESTART_EVENT_EXITED;
    d.event_signal = code;
    // Signed on purpose: a start time in the future still counts as recent.
    if (now - last_start < static_cast<time_t>(limits.unavailable_window)) {
      d.event_time = limits.unavailable_delay;
      d.delay = limits.unavailable_delay;
    }
    // Exit 69 therefore never leads to the restart limit: an unavailable agent is tried again
    // without end.
    d.count = 0;
    return d;
  }
  // Any other code is final, whatever the count.
  d.action = ExitAction::kLeaveDown;
  if (code == 1 && strcmp(name, "mac") == 0) return d;
  d.event_id = RESTART_EVENT_EXIT_FAILED;
  d.event_signal = code;
  return d;
}
