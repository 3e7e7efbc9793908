// The signal timer: a POSIX timer whose SIGRTMIN ticks the handler turns into
// bytes on a pipe.
//
// The signal value does not point at the record: a tick queued before
// timer_delete is still delivered afterwards. It names a slot and a
// generation instead, and the handler writes only while that generation is
// live; freeing a timer retires the generation and waits for a handler still
// inside the slot before it closes the pipe.
#include "platform/signal_timer.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/event_log.h"
#include "platform/oom.h"
#include "platform/signals.h"

struct signal_timer {
  int read_fd;
  int write_fd;
  timer_t timer;
  void (*callback)(void *user_data);
  void *user_data;
  u32 slot;
};

namespace {

constexpr u32 kEventPipeFailed = 0x151000B7;
constexpr u32 kEventReadFailed = 0x151000B8;
constexpr u32 kEventTimerFailed = 0x15100180;

constexpr u32 kSlotBits = 10;
constexpr u32 kSlots = 1u << kSlotBits;     // timers alive at once
constexpr u32 kGenerations = 1u << (32 - kSlotBits);

struct tick_slot {
  std::atomic<u32> generation;  // 0: free or retired
  std::atomic<int> write_fd;
  std::atomic<int> busy;        // handlers inside the slot
};
static_assert(std::atomic<u32>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the tick handler needs lock-free atomics");

tick_slot g_slots[kSlots];
std::mutex g_slots_lock;  // slot allocation; never taken in the handler
u32 g_next_generation = 1;

[[noreturn]] void timer_fatal(u32 event_id, int err) {
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason);
  abort();
}

// Async-signal-safe: the event log cannot run here, so a fixed line goes to
// standard error before the abort.
[[noreturn]] void tick_write_failed(int err) {
  char line[] = "event 0x1510017F: timer tick not written, errno 000\n";
  char *digits = line + sizeof line - 5;
  for (int i = 2; i >= 0; --i, err /= 10) digits[i] = static_cast<char>('0' + err % 10);
  ssize_t ignored = write(STDERR_FILENO, line, sizeof line - 1);
  (void)ignored;
  abort();
}

void tick_handler(int, siginfo_t *info, void *) {
  if (info->si_code != SI_TIMER) return;
  const int saved_errno = errno;
  const u32 token = static_cast<u32>(info->si_value.sival_int);
  const u32 generation = token >> kSlotBits;
  tick_slot &slot = g_slots[token & (kSlots - 1)];
  slot.busy.fetch_add(1);
  if (generation != 0 && slot.generation.load() == generation) {
    const char tick = '1';
    // The write end is non-blocking: a full pipe drops the tick.
    if (write(slot.write_fd.load(), &tick, 1) < 0 && errno != EAGAIN) tick_write_failed(errno);
  }
  slot.busy.fetch_sub(1);
  errno = saved_errno;
}

// Returns the signal value of a new live slot, or 0 when all are taken.
u32 slot_claim(int write_fd, u32 *index) {
  std::lock_guard<std::mutex> hold(g_slots_lock);
  for (u32 i = 0; i < kSlots; ++i) {
    tick_slot &slot = g_slots[i];
    if (slot.generation.load() != 0 || slot.busy.load() != 0) continue;
    const u32 generation = g_next_generation;
    g_next_generation = generation + 1 == kGenerations ? 1 : generation + 1;
    slot.write_fd.store(write_fd);
    slot.generation.store(generation);
    *index = i;
    return generation << kSlotBits | i;
  }
  return 0;
}

void slot_release(u32 index) {
  tick_slot &slot = g_slots[index];
  slot.generation.store(0);
  while (slot.busy.load() != 0) sched_yield();
}

}  // namespace

signal_timer *signal_timer_create(void (*callback)(void *user_data), void *user_data) {
  signal_install_siginfo(SIGRTMIN, tick_handler, 0);

  auto *t = static_cast<signal_timer *>(calloc(1, sizeof(signal_timer)));
  if (!t) qor_out_of_memory();
  t->callback = callback;
  t->user_data = user_data;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) timer_fatal(kEventPipeFailed, errno);
  t->read_fd = fds[0];
  t->write_fd = fds[1];
  const int flags = fcntl(t->write_fd, F_GETFL);
  if (flags < 0 || fcntl(t->write_fd, F_SETFL, flags | O_NONBLOCK) != 0)
    timer_fatal(kEventPipeFailed, errno);

  const u32 token = slot_claim(t->write_fd, &t->slot);
  if (token == 0) timer_fatal(kEventTimerFailed, EAGAIN);

  sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  event.sigev_value.sival_int = static_cast<int>(token);
  if (timer_create(CLOCK_REALTIME, &event, &t->timer) != 0) timer_fatal(kEventTimerFailed, errno);
  return t;
}

int signal_timer_get_fd(const signal_timer *timer) { return timer ? timer->read_fd : -1; }

void signal_timer_set(signal_timer *timer, i64 seconds, i64 nanoseconds) {
  if (!timer) return;
  itimerspec spec = {};
  spec.it_value.tv_sec = static_cast<time_t>(seconds);
  spec.it_value.tv_nsec = static_cast<long>(nanoseconds);
  spec.it_interval = spec.it_value;
  if (timer_settime(timer->timer, 0, &spec, nullptr) != 0) timer_fatal(kEventTimerFailed, errno);
}

void signal_timer_stop(signal_timer *timer) { signal_timer_set(timer, 0, 0); }

void signal_timer_free(signal_timer *timer) {
  if (!timer) return;
  timer_delete(timer->timer);
  slot_release(timer->slot);
  close(timer->read_fd);
  close(timer->write_fd);
  free(timer);
}

void signal_timer_dispatch(signal_timer *timer) {
  if (!timer) return;
  char tick;
  ssize_t n;
  // The tick signal itself interrupts a read (no SA_RESTART).
  do n = read(timer->read_fd, &tick, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) timer_fatal(kEventReadFailed, n < 0 ? errno : EPIPE);
  if (timer->callback) timer->callback(timer->user_data);
}
