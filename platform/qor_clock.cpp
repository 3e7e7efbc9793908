// Monotonic clock for time-outs, wall-clock deadlines for timed waits, and
// the millisecond sleep.
#include <errno.h>
#include <sys/select.h>

#include <cstdlib>

#include "platform/qor_time.h"

u64 qor_clock_us() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0 && clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
    abort();
  return static_cast<u64>(ts.tv_sec) * 1000000 + static_cast<u64>(ts.tv_nsec) / 1000;
}

u64 qor_clock_ms() { return qor_clock_us() / 1000; }

u32 qor_clock_ms_since(u32 start_ms) { return static_cast<u32>(qor_clock_ms()) - start_ms; }

u64 qor_clock_elapsed(u64 start, u64 now) { return now < start ? 0 : now - start; }

void qor_abstime_from(const timeval *now, int ms, timespec *out) {
  out->tv_sec = now->tv_sec + ms / 1000;
  long nsec = (static_cast<long>(ms % 1000) * 1000 + now->tv_usec) * 1000;
  // Both parts are below one second, so one carry or borrow normalises.
  if (nsec >= 1000000000) {
    nsec -= 1000000000;
    ++out->tv_sec;
  } else if (nsec < 0) {
    nsec += 1000000000;
    --out->tv_sec;
  }
  out->tv_nsec = nsec;
}

void qor_abstime_after_ms(timespec *out, int ms) {
  timeval now;
  if (gettimeofday(&now, nullptr) != 0) abort();
  qor_abstime_from(&now, ms, out);
}

// An interrupted sleep goes on for the rest of its time: Linux's select
// leaves the time not slept in the timeout.
void qor_sleep_ms(int ms) {
  if (ms < 0) return;
  timeval left{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
  while (select(0, nullptr, nullptr, nullptr, &left) != 0) {
    if (errno != EINTR) abort();
  }
}
