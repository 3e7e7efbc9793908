/*
 * Runs the signal timer with real signals: timers are created, armed, stopped and freed, and the
 * ticks are observed as bytes on the pipe or consumed through dispatch. The tick signal can
 * interrupt the system calls made here, so the polling and draining helpers retry on EINTR. The
 * last test takes over delivery itself, blocking SIGRTMIN and queueing a captured tick again at
 * chosen moments.
 */
#include "platform/signal_timer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>

namespace {

// An interrupted poll starts again with the full timeout, so the wait can last longer than
// timeout_ms while ticks arrive.
bool readable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r == 1 && (p.revents & POLLIN);
}

// FIONREAD counts the queued bytes without consuming them; at one byte per tick this is the number
// of waiting ticks.
int pending_bytes(int fd) {
  int n = 0;
  EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
  return n;
}

// Reads whatever is queued; every byte must be a tick.
int drain(int fd) {
  int total = 0;
  char buf[256];
  // The timer's read end is blocking, so each read is made only after poll reports data; reading
  // an empty pipe would hang.
  while (readable(fd, 0)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) EXPECT_EQ(buf[i], '1');
    total += static_cast<int>(n);
  }
  return total;
}

TEST(SignalTimer, TicksEveryHalfSecondUntilStopped) {
  signal_timer *t = signal_timer_create(nullptr, nullptr);
  const int fd = signal_timer_get_fd(t);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd, 700)) << "a new timer is disarmed";

  signal_timer_set(t, 0, 500000000);
  int ticks = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ticks < 4 && std::chrono::steady_clock::now() < give_up)
    if (readable(fd, 1000)) ticks += drain(fd);
  EXPECT_GE(ticks, 4);

  signal_timer_stop(t);
  // Ticks written before the stop are still in the pipe and must go first, or the next check would
  // see them.
  drain(fd);
  EXPECT_FALSE(readable(fd, 1500)) << "a stopped timer sends nothing";
  signal_timer_free(t);
}

TEST(SignalTimer, EachTimerTicksOnItsOwnPipe) {
  signal_timer *armed = signal_timer_create(nullptr, nullptr);
  signal_timer *idle = signal_timer_create(nullptr, nullptr);
  signal_timer_set(armed, 0, 20000000);
  int ticks = 0;
  while (ticks < 5)
    if (readable(signal_timer_get_fd(armed), 10000)) ticks += drain(signal_timer_get_fd(armed));
  // Both timers share one signal and one handler; only the slot in the signal value keeps their
  // ticks apart.
  EXPECT_FALSE(readable(signal_timer_get_fd(idle), 0));
  signal_timer_stop(armed);
  signal_timer_free(armed);
  signal_timer_free(idle);
}

TEST(SignalTimer, DispatchConsumesOneTickAndCallsTheCallback) {
  struct Counter {
    int calls = 0;
    static void Bump(void *self) { static_cast<Counter *>(self)->calls++; }
  } counter;
  signal_timer *t = signal_timer_create(Counter::Bump, &counter);
  const int fd = signal_timer_get_fd(t);
  signal_timer_set(t, 0, 10000000);
  while (pending_bytes(fd) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Stopped before counting, so that no new tick changes the count during the dispatches. With 5
  // queued, three dispatches must leave 2.
  signal_timer_stop(t);
  const int queued = pending_bytes(fd);
  for (int i = 0; i < 3; ++i) signal_timer_dispatch(t);
  EXPECT_EQ(counter.calls, 3);
  EXPECT_EQ(pending_bytes(fd), queued - 3);
  signal_timer_free(t);

  signal_timer *quiet = signal_timer_create(nullptr, nullptr);
  signal_timer_set(quiet, 0, 1000000);
  signal_timer_dispatch(quiet);  // blocks until the first tick, then calls nothing
  signal_timer_stop(quiet);
  signal_timer_free(quiet);
}

TEST(SignalTimer, NullTimerIsIgnored) {
  EXPECT_EQ(signal_timer_get_fd(nullptr), -1);
  signal_timer_set(nullptr, 0, 500000000);
  signal_timer_stop(nullptr);
  signal_timer_dispatch(nullptr);
  signal_timer_free(nullptr);
}

TEST(SignalTimer, AFullPipeDropsTicksAndTheTimerCarriesOn) {
  signal_timer *t = signal_timer_create(nullptr, nullptr);
  const int fd = signal_timer_get_fd(t);
  // The kernel may round the size up and returns the real capacity, so the test goes by that value
  // and not by 4096.
  const int capacity = fcntl(fd, F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  // A second write end onto the same pipe fills it up to the brim.
  const int filler = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  // The filler has its own non-blocking flag, so the write to a full pipe fails and ends the loop
  // instead of hanging.
  while (write(filler, "1", 1) == 1) {
  }
  close(filler);
  ASSERT_EQ(pending_bytes(fd), capacity);

  // A blocking tick would hang this thread in the handler.
  signal_timer_set(t, 0, 1000000);
  // About 200 periods pass with no room in the pipe; each write gets EAGAIN and its tick is
  // dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  signal_timer_stop(t);
  // An unchanged byte count shows that the filler's bytes are all there is.
  EXPECT_EQ(drain(fd), capacity);

  signal_timer_set(t, 0, 1000000);
  EXPECT_TRUE(readable(fd, 10000)) << "ticks resume once there is room";
  signal_timer_stop(t);
  signal_timer_free(t);
}

TEST(SignalTimerDeathTest, AnInvalidPeriodEndsTheProcess) {
  signal_timer *t = signal_timer_create(nullptr, nullptr);
  EXPECT_DEATH(signal_timer_set(t, 0, 1000000000), "0x15100180");
  EXPECT_DEATH(signal_timer_set(t, -1, 0), "0x15100180");
  // The death statements run in a child process, so the parent's timer still exists and has to be
  // freed.
  signal_timer_free(t);
}

// Queues a copy of a tick to this thread, as the kernel does for a tick that
// is still pending when its timer goes away.
void requeue_tick(siginfo_t info) {
  // The raw call passes the whole siginfo through, keeping si_code at SI_TIMER; sigqueue would set
  // another code, which the handler ignores.
  ASSERT_EQ(syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGRTMIN, &info), 0);
}

TEST(SignalTimer, ATickDeliveredAfterFreeNeverReachesAReusedDescriptor) {
  sigset_t tick, old;
  sigemptyset(&tick);
  sigaddset(&tick, SIGRTMIN);
  // While the signal is blocked the handler does not run in this thread, so sigtimedwait can take
  // the tick and fill info, including the slot and generation in its value.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &tick, &old), 0);

  signal_timer *t = signal_timer_create(nullptr, nullptr);
  const int old_fd = signal_timer_get_fd(t);
  signal_timer_set(t, 0, 1000000);
  siginfo_t info;
  const timespec wait = {30, 0};
  ASSERT_EQ(sigtimedwait(&tick, &info, &wait), SIGRTMIN);
  signal_timer_stop(t);

  // While the timer lives, the copy is a tick like any other.
  requeue_tick(info);
  // A pending signal is delivered before this call returns, so the byte is already in the pipe
  // when drain looks.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  EXPECT_EQ(drain(old_fd), 1);

  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &tick, nullptr), 0);
  // Queued before the free but still blocked, so it is delivered only after the slot's generation
  // has been retired.
  requeue_tick(info);
  signal_timer_free(t);
  int fds[2];
  // New descriptors get the lowest free numbers, which are normally the ones just closed. A late
  // write to the old number would land in this pipe.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_TRUE(fds[0] == old_fd || fds[1] == old_fd) << "the numbers are reused";
  // The handler runs now, finds that the slot's generation no longer matches the one in the signal
  // value, and writes nothing.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  sigset_t pending;
  sigpending(&pending);
  // Rules out that the pipe is empty merely because the signal has not arrived yet.
  EXPECT_FALSE(sigismember(&pending, SIGRTMIN)) << "the stale tick was delivered";
  EXPECT_FALSE(readable(fds[0], 0));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
