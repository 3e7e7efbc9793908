/*
 * Installs handlers through both entry points, with and without restart, reads the flags back
 * through sigaction and raises the signal to see the handler run. The handlers record the signal
 * number in globals that are cleared before each install.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<int> g_plain_seen{0};
std::atomic<int> g_info_seen{0};

void plain_handler(int sig) { g_plain_seen = sig; }
void info_handler(int, siginfo_t *info, void *) { g_info_seen = info->si_signo; }

void restore_default(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
}

TEST(Signals, InstallsHandlersWithTheRequestedFlags) {
  for (int restart : {0, 1}) {
    SCOPED_TRACE(restart);
    struct sigaction now = {};

    g_plain_seen = 0;
    signal_install(SIGUSR1, plain_handler, restart);
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, plain_handler);
    // Only these two bits are compared, as the system may report others.
    EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_SIGINFO), restart ? SA_RESTART : 0);
    // raise returns only after the handler has run, so the check needs no wait.
    raise(SIGUSR1);
    EXPECT_EQ(g_plain_seen, SIGUSR1);
    restore_default(SIGUSR1);

    g_info_seen = 0;
    signal_install_siginfo(SIGUSR2, info_handler, restart);
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_EQ(now.sa_sigaction, info_handler);
    EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_SIGINFO), SA_SIGINFO | (restart ? SA_RESTART : 0));
    raise(SIGUSR2);
    EXPECT_EQ(g_info_seen, SIGUSR2);
    restore_default(SIGUSR2);
  }
}

TEST(SignalsDeathTest, AnInvalidSignalAborts) {
  // SIGKILL cannot be caught, so sigaction fails and the installer aborts.
  EXPECT_DEATH(signal_install(SIGKILL, plain_handler, 0), "");
}

}  // namespace
