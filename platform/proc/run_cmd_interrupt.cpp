// Interrupting the synchronous runs: the runner lock, the interrupt pipe
// and one atomic word that holds the number of active runs and the
// interrupt generation, so that a signal handler can tell without a lock
// how many runs to wake and each run can tell whether the wake-up is its.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/event_log.h"
#include "platform/proc/run_cmd.h"
#include "platform/proc/run_cmd_internal.h"

namespace {

constexpr u64 kGenerationUnit = u64{1} << 32;
constexpr u64 kActiveMask = kGenerationUnit - 1;

pthread_mutex_t runner_lock = PTHREAD_MUTEX_INITIALIZER;
bool fork_hooks_pending = true;
// High half: interrupt generation; low half: active runs.
std::atomic<u64> run_state{0};
// The pipe stays open once made: a signal handler that read a count just
// before the last run ended must never write into a descriptor number that
// has since been handed out again.
std::atomic<int> interrupt_read{-1};
std::atomic<int> interrupt_write{-1};

void lock_runner() {
  if (pthread_mutex_lock(&runner_lock) != 0) abort();
}
void unlock_runner() {
  if (pthread_mutex_unlock(&runner_lock) != 0) abort();
}

void before_fork() { lock_runner(); }
void after_fork_parent() { unlock_runner(); }
// A child starts with no runs: it neither inherits the held lock nor the
// parent's pipe.
void after_fork_child() {
  const int r = interrupt_read.exchange(-1);
  const int w = interrupt_write.exchange(-1);
  if (r >= 0) close(r);
  if (w >= 0) close(w);
  run_state.fetch_and(~kActiveMask);
  pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  runner_lock = fresh;
}

void drain_one(int fd) {
  char byte;
  ssize_t n;
  do n = read(fd, &byte, 1);
  while (n < 0 && errno == EINTR);
}

}  // namespace

int run_interrupt_enter(u32 *generation) {
  lock_runner();
  if (fork_hooks_pending) {
    if (pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0) {
      EventLogArgNull none;
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, RUN_EV_NO_MEMORY, &none);
      exit(71);
    }
    fork_hooks_pending = false;
  }
  if (interrupt_read.load() < 0) {
    int fds[2];
    if (!run_pipe_open(fds) || run_fd_set_nonblock(fds[0]) != 0 ||
        run_fd_set_nonblock(fds[1]) != 0) {
      const int error = errno;
      unlock_runner();
      run_event_reason(RUN_EV_PIPE, error);
      return -1;
    }
    interrupt_read.store(fds[0]);
    interrupt_write.store(fds[1]);
  }
  const u64 before = run_state.fetch_add(1);
  *generation = static_cast<u32>(before >> 32);
  const int fd = interrupt_read.load();
  unlock_runner();
  return fd;
}

bool run_interrupt_pending(u32 generation) {
  return static_cast<u32>(run_state.load() >> 32) != generation;
}

void run_interrupt_leave(u32 generation, u32 consumed) {
  lock_runner();
  const u64 before = run_state.fetch_sub(1);
  const u32 owed = static_cast<u32>(before >> 32) - generation;
  const int fd = interrupt_read.load();
  for (u32 i = consumed; i < owed && fd >= 0; ++i) drain_one(fd);
  unlock_runner();
}

void run_cmd_sigchld() {
  const int saved_errno = errno;
  const u64 before = run_state.fetch_add(kGenerationUnit);
  u64 active = before & kActiveMask;
  const int fd = interrupt_write.load();
  static const char bytes[64] = {};
  while (active > 0 && fd >= 0) {
    const size_t chunk = active < sizeof bytes ? static_cast<size_t>(active) : sizeof bytes;
    const ssize_t n = write(fd, bytes, chunk);
    if (n < 0 && errno == EINTR) continue;
    // A full pipe already wakes every run.
    if (n <= 0) break;
    active -= static_cast<u64>(n);
  }
  errno = saved_errno;
}
