// Installing process signal handlers.
#pragma once

#include <csignal>

// sigaction with an empty mask; SA_RESTART when restart is non-zero. A
// failure aborts.
void signal_install(int sig, void (*handler)(int), int restart);
// The same with SA_SIGINFO.
void signal_install_siginfo(int sig, void (*handler)(int, siginfo_t *, void *), int restart);
