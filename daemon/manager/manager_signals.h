// The manager's signals: SIGTERM, SIGHUP and SIGUSR1 ask it to stop (only
// SIGTERM for good, the others for a reload), SIGCHLD tells it that a
// child ended. The handlers only note the signal; the supervisor acts on
// the notes between waits, with these signals blocked everywhere else, so
// none arrives unseen between a test of the notes and the wait.
#pragma once

#include <csignal>

// The number of the last stop signal received; 0 before any.
extern volatile sig_atomic_t ug_signal_invoked;
// Set when a child ended; the supervisor clears it before it reaps.
extern volatile sig_atomic_t manager_child_exited;

// Notes a stop signal: launch-log line "got signal <n>", ug_signal_invoked.
void on_stop_signal(int signo);

// Stop signals to on_stop_signal, SIGCHLD to the child-exit note.
void manager_signals_install();

// Blocks the four signals; *unblocked receives the mask to wait with.
void manager_signals_block(sigset_t *unblocked);
// Waits until a stop signal or a child exit has been noted.
void manager_signals_wait(const sigset_t *unblocked);
// Waits at most ms milliseconds; a signal ends the wait early.
void manager_signals_nap(const sigset_t *unblocked, int ms);

// For a new child between fork and exec: default handlers for the four
// signals and nothing blocked.
void manager_signals_reset();
