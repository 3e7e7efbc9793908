// A periodic timer that turns each expiry into one byte ('1') on a pipe, so
// that a run loop waits for ticks like for any other descriptor.
#pragma once

#include "platform/types.h"

struct signal_timer;

// Created disarmed. Never returns NULL: failures end the process.
signal_timer *signal_timer_create(void (*callback)(void *user_data), void *user_data);
// The read end of the tick pipe; -1 for NULL.
int signal_timer_get_fd(const signal_timer *timer);
// Arms the timer with that period, first expiry after one period; (0, 0)
// disarms it. NULL does nothing.
void signal_timer_set(signal_timer *timer, i64 seconds, i64 nanoseconds);
void signal_timer_stop(signal_timer *timer);
// Deletes the timer and closes both ends. A tick still in flight is dropped.
void signal_timer_free(signal_timer *timer);
// Consumes one tick byte and calls the callback when one is set.
void signal_timer_dispatch(signal_timer *timer);
