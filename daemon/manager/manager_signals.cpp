// The manager's signal handlers and its race-free waits.
#include "daemon/manager/manager_signals.h"

#include <sys/select.h>

#include <cerrno>

#include "daemon/core/launch_log.h"
#include "platform/signals.h"

volatile sig_atomic_t ug_signal_invoked = 0;
volatile sig_atomic_t manager_child_exited = 0;

namespace {

constexpr int kStopSignals[] = {SIGUSR1, SIGHUP, SIGTERM};

void on_child_exit(int) { manager_child_exited = 1; }

bool noted() { return ug_signal_invoked != 0 || manager_child_exited != 0; }

}  // namespace

void on_stop_signal(int signo) {
  // The handler may interrupt code that is about to read errno, and logging can change it.
  const int saved = errno;
  launch_log("got signal %i", signo);
  // The scanner's workers read it from other threads: stored atomically
  // (lock-free, so still safe in a handler).
  __atomic_store_n(&ug_signal_invoked, signo, __ATOMIC_RELEASE);
  errno = saved;
}

void manager_signals_install() {
  for (int signo : kStopSignals) signal_install(signo, on_stop_signal, 1);
  signal_install(SIGCHLD, on_child_exit, 1);
}

void manager_signals_block(sigset_t *unblocked) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signo : kStopSignals) sigaddset(&blocked, signo);
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, unblocked);
  // Removed even if the process began with them blocked; otherwise the waits could not be ended by
  // them.
  for (int signo : kStopSignals) sigdelset(unblocked, signo);
  sigdelset(unblocked, SIGCHLD);
}

// Loops because a signal that sets neither note can end sigsuspend too.
void manager_signals_wait(const sigset_t *unblocked) {
  while (!noted()) sigsuspend(unblocked);
}

void manager_signals_nap(const sigset_t *unblocked, int ms) {
  if (noted()) return;
  // 1500 ms becomes 1 s and 500000000 ns.
  const timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  // Without descriptors pselect is a sleep that swaps the mask in the same step.
  pselect(0, nullptr, nullptr, nullptr, &pause, unblocked);
}

void manager_signals_reset() {
  for (int signo : kStopSignals) signal(signo, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  // Last, so that a stop signal sent to the child meanwhile meets the default action and not the
  // manager's handler. A signal mask outlives exec, so the program would otherwise start with
  // these signals blocked.
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
