// Event-flag groups.
#include "platform/qor_event.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/lasterr.h"
#include "platform/qor_time.h"

namespace {

// For pthread calls, which return their error number: a failed lock or wait leaves no state worth
// going on with.
void must(int rc) {
  if (rc != 0) abort();
}

// Needs no lock, because count does not change after the group is created.
void check_index(const qor_event_group *group, int index) {
  if (index < 0 || static_cast<size_t>(index) >= group->count) abort();
}

// The flag at list position i; no list stands for the whole group.
u8 &listed_flag(qor_event_group *group, const int indices[], size_t i) {
  return group->flags[indices ? static_cast<size_t>(indices[i]) : i];
}

// Position in the list that satisfies the wait, or -1; clears what it
// reports in an auto-clearing group. Called with the group mutex held.
int take_satisfied(qor_event_group *group, size_t n, const int indices[], int wait_all) {
  // Checking and clearing are separate passes, so an unsatisfied wait takes nothing: with flags
  // 101 and list {0, 1} it returns -1 and flag 0 stays set. An empty list is satisfied at once
  // here, but never when waiting for any.
  if (wait_all) {
    for (size_t i = 0; i < n; ++i) {
      if (!listed_flag(group, indices, i)) return -1;
    }
    if (group->auto_clear) {
      for (size_t i = 0; i < n; ++i) listed_flag(group, indices, i) = 0;
    }
    return 0;
  }
  // Only the reported flag is cleared: with flags 011 and list {2, 1} the result is position 0,
  // and flag 1 stays set for a later wait.
  for (size_t i = 0; i < n; ++i) {
    if (listed_flag(group, indices, i)) {
      if (group->auto_clear) listed_flag(group, indices, i) = 0;
      return static_cast<int>(i);
    }
  }
  return -1;
}

int wait_listed(qor_event_group *group, size_t n, const int indices[], int wait_all,
                int timeout_ms) {
  timespec deadline;
  // The deadline is absolute and worked out once, so wake-ups that do not satisfy the wait cannot
  // lengthen it.
  if (timeout_ms > 0) qor_abstime_after_ms(&deadline, timeout_ms);

  must(pthread_mutex_lock(&group->mutex));
  int result;
  // A wake-up proves nothing by itself: it may be spurious, for another flag, or for a flag
  // another waiter has already taken. The flags are therefore tested again under the mutex each
  // time round.
  for (;;) {
    result = take_satisfied(group, n, indices, wait_all);
    if (result >= 0 || timeout_ms == 0) break;
    if (timeout_ms < 0) {
      must(pthread_cond_wait(&group->cond, &group->mutex));
      continue;
    }
    int rc = pthread_cond_timedwait(&group->cond, &group->mutex, &deadline);
    if (rc == ETIMEDOUT) {
      // A flag set just before expiry still counts.
      result = take_satisfied(group, n, indices, wait_all);
      break;
    }
    must(rc);
  }
  must(pthread_mutex_unlock(&group->mutex));
  if (result < 0) qor_lasterr_set_code(QOR_E_TIMEOUT);
  return result;
}

}  // namespace

qor_event_group *qor_event_create(size_t count, int manual) {
  auto *g = static_cast<qor_event_group *>(malloc(sizeof(qor_event_group)));
  if (!g) return nullptr;
  // calloc may return null for a size of zero, which would look like a failure; an empty group
  // therefore gets one byte.
  g->flags = static_cast<u8 *>(calloc(count ? count : 1, 1));
  if (!g->flags) {
    free(g);
    return nullptr;
  }
  if (pthread_mutex_init(&g->mutex, nullptr) != 0) {
    free(g->flags);
    free(g);
    return nullptr;
  }
  if (pthread_cond_init(&g->cond, nullptr) != 0) {
    must(pthread_mutex_destroy(&g->mutex));
    free(g->flags);
    free(g);
    return nullptr;
  }
  g->count = count;
  g->auto_clear = manual == 0;
  return g;
}

void qor_event_set(qor_event_group *group, int index) {
  check_index(group, index);
  must(pthread_mutex_lock(&group->mutex));
  group->flags[index] = 1;
  // Waiters share one condition but want different flags, so waking a single one could pick a
  // thread that cannot use this flag and leave the right one asleep.
  must(pthread_cond_broadcast(&group->cond));
  must(pthread_mutex_unlock(&group->mutex));
}

void qor_event_clear(qor_event_group *group, int index) {
  check_index(group, index);
  must(pthread_mutex_lock(&group->mutex));
  group->flags[index] = 0;
  must(pthread_mutex_unlock(&group->mutex));
}

int qor_event_wait(qor_event_group *group, size_t n, const int indices[], int wait_all,
                   int timeout_ms) {
  // Every index is checked before any flag is looked at. indices may be null only when n is 0, and
  // the wait is then still over no flags, not the whole group, only if wait_all or the list is
  // non-null.
  for (size_t i = 0; i < n; ++i) check_index(group, indices[i]);
  return wait_listed(group, n, indices, wait_all, timeout_ms);
}

int qor_event_wait_group(qor_event_group *group, int wait_all, int timeout_ms) {
  return wait_listed(group, group->count, nullptr, wait_all, timeout_ms);
}

void qor_event_destroy(qor_event_group *group) {
  if (!group) return;
  // No thread may still be waiting on the group or about to use it.
  must(pthread_cond_destroy(&group->cond));
  must(pthread_mutex_destroy(&group->mutex));
  free(group->flags);
  free(group);
}
