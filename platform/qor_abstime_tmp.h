// Wall-clock deadline now + ms for the timed waits.
#pragma once

#include <sys/time.h>

#include <cstdlib>
#include <ctime>

static inline void abstime_after_ms(timespec *out, int ms) {
  timeval now;
  if (gettimeofday(&now, nullptr) != 0) abort();
  out->tv_sec = now.tv_sec + ms / 1000;
  // 1500 ms added at .7 s gives 1200000000 ns, so a second is carried; a negative ms may fall
  // below zero and borrows one.
  long nsec = ((ms % 1000) * 1000L + now.tv_usec) * 1000L;
  if (nsec >= 1000000000L) {
    nsec -= 1000000000L;
    ++out->tv_sec;
  } else if (nsec < 0) {
    nsec += 1000000000L;
    --out->tv_sec;
  }
  out->tv_nsec = nsec;
}
