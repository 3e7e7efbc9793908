// Monotonic time arithmetic.
#include "ipc/mono_time.h"

#include <cerrno>
#include <climits>

#include "ipc/loop_event.h"

timespec monotonic_now() {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
    loop_fatal_syscall(LOOP_EV_CLOCK, "clock_gettime", errno);
  return now;
}

bool timespec_less(const timespec &a, const timespec &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

bool timespec_equal(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

timespec timespec_add_ms(const timespec &t, u64 ms) {
  timespec out;
  out.tv_sec = t.tv_sec + static_cast<time_t>(ms / 1000);
  // The added part is at most 999000000, so a normalized t needs one carry at most: {5, 999999999}
  // plus 1 ms gives 1000999999 ns, which becomes {6, 999999}.
  out.tv_nsec = t.tv_nsec + static_cast<long>(ms % 1000) * 1000000;
  while (out.tv_nsec > 999999999) {
    out.tv_nsec -= 1000000000;
    ++out.tv_sec;
  }
  return out;
}

timespec timespec_sub_clamped(const timespec &a, const timespec &b) {
  if (timespec_less(a, b)) return timespec{0, 0};
  timespec out{a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
  // Borrows one second: {5, 100} - {3, 200} is first {2, -100}, then {1, 999999900}.
  if (out.tv_nsec < 0) {
    out.tv_nsec += 1000000000;
    --out.tv_sec;
  }
  return out;
}

int timespec_to_ms(const timespec &t) {
  // Tested before multiplying, so huge second counts cannot overflow the product. INT_MAX / 1000
  // is 2147483, so 5000000 seconds saturate here.
  if (t.tv_sec >= INT_MAX / 1000) return INT_MAX;
  const i64 ms = static_cast<i64>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}
