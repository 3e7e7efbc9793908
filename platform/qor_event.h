// Event-flag groups: a fixed number of flags under one mutex and condition,
// waited for singly or all together. In an auto-clearing group a wait that
// reports flags clears them. Creating may fail and returns null; an index
// outside the group or a failing primitive aborts.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "platform/types.h"

struct qor_event_group {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  size_t count;
  u8 *flags;  // count entries, 0 clear, 1 set
  int auto_clear;
};

// All flags start clear; manual == 0 makes the group auto-clearing.
qor_event_group *qor_event_create(size_t count, int manual);
// Sets a flag and wakes every waiter.
void qor_event_set(qor_event_group *group, int index);
void qor_event_clear(qor_event_group *group, int index);
// Waits for any (wait_all == 0) or all of the n listed flags. Any: the
// position in indices of the first set flag in list order; all: 0. -1 with
// own error 15 (timed out) when the wait is not satisfied in time:
// timeout_ms < 0 waits without limit, 0 does not wait.
int qor_event_wait(qor_event_group *group, size_t n, const int indices[], int wait_all,
                   int timeout_ms);
// qor_event_wait over every flag of the group, in index order.
int qor_event_wait_group(qor_event_group *group, int wait_all, int timeout_ms);
void qor_event_destroy(qor_event_group *group);
