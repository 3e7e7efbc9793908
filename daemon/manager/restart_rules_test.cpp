/*
 * Checks the restart decisions for the scanner and the agents without running a child: wait
 * statuses are composed by hand and the current time is a constant, so limits can be met to the
 * second. Most cases are table rows that hold a status, a last start and a counter, then the
 * decision expected, and one shared function compares the two. A separate test feeds the returned
 * counter into the next call, as the supervisor does, to see a crash loop come to its end.
 */
#include "daemon/manager/restart_rules.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

namespace {

// Delay 10 s, window 19 s, crash delta 60 s, at most 3 counted crashes. The window is the delay
// plus 9, as the supervisor derives it.
constexpr RestartLimits kLimits{10, 19, 60, 3};
// Far enough from 0 that a last start of 0 looks like a run much longer than the crash delta.
constexpr time_t kNow = 1'000'000;

// The exit code goes into the high byte: exited(69) is 0x4500, while killed(11) is plain 11.
int exited(int code) { return W_EXITCODE(code, 0); }
int killed(int signo) { return W_EXITCODE(0, signo); }

// The first four members go into the call; the rest is the decision expected.
struct Case {
  const char *what;
  int status;
  time_t last_start;
  u32 count;
  ExitAction action;
  u32 event_id;
  int event_signal;
  u32 event_time;
  u32 delay;
  u32 count_after;
};

void expect(const ExitDecision &d, const Case &c) {
  // Names the row in a failure message, since all rows share these checks.
  SCOPED_TRACE(c.what);
  EXPECT_EQ(d.action, c.action);
  EXPECT_EQ(d.event_id, c.event_id);
  // Without an event the signal value is never logged, so it may be anything.
  if (c.event_id) {
    EXPECT_EQ(d.event_signal, c.event_signal);
  }
  EXPECT_EQ(d.event_time, c.event_time);
  EXPECT_EQ(d.delay, c.delay);
  EXPECT_EQ(d.count, c.count_after);
}

TEST(RestartRules, CrashSignalsAreTheFiveFaults) {
  for (int signo = 0; signo < 32; ++signo) {
    const bool crash = signo == SIGILL || signo == SIGABRT || signo == SIGBUS ||
                       signo == SIGFPE || signo == SIGSEGV;
    EXPECT_EQ(signal_counts_as_crash(signo), crash ? 1 : 0) << signo;
  }
}

TEST(RestartRules, Scanner) {
  const auto R = ExitAction::kRestart;
  const auto S = ExitAction::kStopManager;
  // Starts at kNow - 59 and kNow - 60 lie on the two sides of the crash delta, counts of 2 and 3
  // on the two sides of the limit.
  const Case cases[] = {
      {"exit 0 restarts silently, counter kept", exited(0), kNow - 1, 2, R, 0, 0, 0, 0, 2},
      {"SIGKILL is logged, counter kept", killed(SIGKILL), kNow - 1, 1, R,
       RESTART_EVENT_SIGNALLED, SIGKILL, 0, 0, 1},
      {"crash of the first instance (start 0) resets", killed(SIGSEGV), 0, 2, R,
       RESTART_EVENT_SIGNALLED, SIGSEGV, 0, 0, 0},
      {"quick crash counts", killed(SIGSEGV), kNow - 59, 1, R, RESTART_EVENT_SIGNALLED, SIGSEGV,
       0, 0, 2},
      {"crash after a long run resets", killed(SIGABRT), kNow - 60, 2, R,
       RESTART_EVENT_SIGNALLED, SIGABRT, 0, 0, 0},
      {"crash reaching the limit still restarts", killed(SIGBUS), kNow, 2, R,
       RESTART_EVENT_SIGNALLED, SIGBUS, 0, 0, 3},
      {"any exit at the limit stops the manager", exited(0), kNow, 3, S, 0, 0, 0, 0, 3},
      {"a signal at the limit stops it too", killed(SIGTERM), kNow - 100, 3, S, 0, 0, 0, 0, 3},
      {"quick non-zero exit counts like a crash", exited(71), kNow - 1, 0, R,
       RESTART_EVENT_EXITED, 71, 0, 0, 1},
      {"slow non-zero exit resets", exited(64), kNow - 600, 2, R, RESTART_EVENT_EXITED, 64, 0, 0,
       0},
      {"clock gone back: not within the delta", killed(SIGFPE), kNow + 5, 1, R,
       RESTART_EVENT_SIGNALLED, SIGFPE, 0, 0, 0},
  };
  for (const Case &c : cases)
    expect(scanner_exit_decision(c.status, c.last_start, c.count, kLimits, kNow), c);
}

TEST(RestartRules, ScannerCrashLoopStopsAfterTheLimit) {
  // First instance (start 0) and four quick crashes: the fifth exit stops.
  u32 count = 0;
  // As in the supervisor, whose first scanner has no start time. The first crash thus looks like
  // the end of a long run and leaves the count at 0; the next three make it 1, 2 and 3, and the
  // fifth exit meets the limit.
  time_t start = 0;
  int restarts = 0;
  for (;;) {
    const ExitDecision d = scanner_exit_decision(killed(SIGSEGV), start, count, kLimits, kNow);
    if (d.action == ExitAction::kStopManager) break;
    count = d.count;
    start = kNow;
    ++restarts;
  }
  EXPECT_EQ(restarts, 4);
  EXPECT_EQ(count, 3u);
}

TEST(RestartRules, Agent) {
  const auto R = ExitAction::kRestart;
  const auto L = ExitAction::kLeaveDown;
  // For exit 69 the rows at 18 s and 19 s mark the window's edge: the first waits 10 s, the second
  // runs again at once.
  const Case cases[] = {
      {"exit 0 restarts at once and clears the count", exited(0), kNow - 1, 2, R, 0, 0, 0, 0, 0},
      {"exit 69 after 5 s waits the delay", exited(69), kNow - 5, 1, R, RESTART_EVENT_EXITED, 69,
       10, 10, 0},
      {"exit 69 inside the window (18 s)", exited(69), kNow - 18, 0, R, RESTART_EVENT_EXITED, 69,
       10, 10, 0},
      {"exit 69 at the window's end restarts at once", exited(69), kNow - 19, 0, R,
       RESTART_EVENT_EXITED, 69, 0, 0, 0},
      {"exit 69 after 30 s restarts at once", exited(69), kNow - 30, 0, R, RESTART_EVENT_EXITED,
       69, 0, 0, 0},
      {"exit 69 with a start in the future waits", exited(69), kNow + 100, 0, R,
       RESTART_EVENT_EXITED, 69, 10, 10, 0},
      {"mac exit 1 stays down silently", exited(1), kNow - 1, 0, L, 0, 0, 0, 0, 0},
      {"mac exit 2 is logged and stays down", exited(2), kNow - 1, 0, L,
       RESTART_EVENT_EXIT_FAILED, 2, 0, 0, 0},
      {"quick crash counts", killed(SIGSEGV), kNow - 10, 1, R, RESTART_EVENT_SIGNALLED, SIGSEGV,
       0, 0, 2},
      {"slow crash resets", killed(SIGILL), kNow - 61, 2, R, RESTART_EVENT_SIGNALLED, SIGILL, 0,
       0, 0},
      {"SIGTERM restarts, count kept", killed(SIGTERM), kNow - 1, 2, R, RESTART_EVENT_SIGNALLED,
       SIGTERM, 0, 0, 2},
      {"count at the limit stays down silently", exited(0), kNow - 1, 3, L, 0, 0, 0, 0, 3},
  };
  for (const Case &c : cases) {
    // The row's text also picks the agent: one that begins with "mac" is decided under that name,
    // the others as "scache".
    const bool mac = std::string(c.what).rfind("mac", 0) == 0;
    expect(agent_exit_decision(mac ? "mac" : "scache", c.status, c.last_start, c.count, kLimits,
                               kNow),
           c);
  }
}

// The same status that "mac" may end with silently is logged for another agent.
TEST(RestartRules, OtherAgentsExitOneIsAFailure) {
  const ExitDecision d = agent_exit_decision("scache", exited(1), kNow - 1, 0, kLimits, kNow);
  EXPECT_EQ(d.action, ExitAction::kLeaveDown);
  EXPECT_EQ(d.event_id, RESTART_EVENT_EXIT_FAILED);
  EXPECT_EQ(d.event_signal, 1);
}

}  // namespace
