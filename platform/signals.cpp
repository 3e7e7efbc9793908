// Installing process signal handlers.
#include "platform/signals.h"

#include <cstdlib>

namespace {

// The caller has set the handler and its own flags; SA_RESTART is added to them, so SA_SIGINFO is
// kept.
void install(int sig, struct sigaction *action, int restart) {
  sigemptyset(&action->sa_mask);
  if (restart) action->sa_flags |= SA_RESTART;
  if (sigaction(sig, action, nullptr) != 0) abort();
}

}  // namespace

void signal_install(int sig, void (*handler)(int), int restart) {
  struct sigaction action = {};
  action.sa_handler = handler;
  install(sig, &action, restart);
}

void signal_install_siginfo(int sig, void (*handler)(int, siginfo_t *, void *), int restart) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  // Without this flag the handler would not be given a valid siginfo pointer.
  action.sa_flags = SA_SIGINFO;
  install(sig, &action, restart);
}
