// Monotonic time as (seconds, nanoseconds) pairs for the loop's timers.
#pragma once

#include <ctime>

#include "platform/types.h"

// The monotonic clock; a failing clock is fatal.
timespec monotonic_now();
// a earlier than b.
bool timespec_less(const timespec &a, const timespec &b);
bool timespec_equal(const timespec &a, const timespec &b);
timespec timespec_add_ms(const timespec &t, u64 ms);
// a - b, or (0, 0) when a is earlier than b.
timespec timespec_sub_clamped(const timespec &a, const timespec &b);
// Whole milliseconds (truncated) as a wait time-out; saturates at INT_MAX so
// a far expiry never turns into a negative (endless) wait.
int timespec_to_ms(const timespec &t);
