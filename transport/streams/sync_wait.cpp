// The process-wide list of writers' event groups with their waiter counts.
// The list lock is never held together with a group's mutex.
#include "transport/streams/sync_wait.h"

#include <pthread.h>

#include <cstdlib>

namespace {

// Created by sync_waiters_register and freed by sync_waiters_retire once waiting is 0. The fields
// are read and changed under g_lock.
struct Waitable {
  qor_event_group *group;
  u32 waiting;
  bool retiring;
  Waitable *next;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Shared by all groups, so a retiring writer can be woken for another's readers and must recheck
// its own count.
pthread_cond_t g_left = PTHREAD_COND_INITIALIZER;
Waitable *g_list = nullptr;

// Returns the link that leads to the entry, so the head and later entries are unlinked alike; a
// missing group gives the final null link. The caller holds g_lock.
Waitable **find(qor_event_group *group) {
  Waitable **at = &g_list;
  while (*at && (*at)->group != group) at = &(*at)->next;
  return at;
}

// Must equal the value sync_temp_stream.cpp tests for, or released readers would take it for a
// length.
constexpr u64 kGaveUp = ~u64{0};

}  // namespace

bool sync_waiters_register(qor_event_group *group) {
  auto *entry = static_cast<Waitable *>(malloc(sizeof(Waitable)));
  if (!entry) return false;
  pthread_mutex_lock(&g_lock);
  *entry = Waitable{group, 0, false, g_list};
  g_list = entry;
  pthread_mutex_unlock(&g_lock);
  return true;
}

bool sync_wait_change(qor_event_group *group, const u64 *counter, u64 *seen) {
  pthread_mutex_lock(&g_lock);
  Waitable *entry = *find(group);
  const bool usable = entry && !entry->retiring;
  // Counting itself keeps the entry and the group alive after the unlock, since retiring waits for
  // 0.
  if (usable) ++entry->waiting;
  pthread_mutex_unlock(&g_lock);
  if (!usable) return false;

  // The writer raises the counter before it signals under this mutex, so a
  // change cannot slip between the test and the wait.
  pthread_mutex_lock(&group->mutex);
  u64 now;
  while ((now = __atomic_load_n(counter, __ATOMIC_ACQUIRE)) == *seen)
    pthread_cond_wait(&group->cond, &group->mutex);
  pthread_mutex_unlock(&group->mutex);
  *seen = now;

  pthread_mutex_lock(&g_lock);
  // Once the count drops the entry may be freed, so it is not touched after this unlock.
  if (--entry->waiting == 0 && entry->retiring) pthread_cond_broadcast(&g_left);
  pthread_mutex_unlock(&g_lock);
  return true;
}

u32 sync_waiters_waiting(qor_event_group *group) {
  pthread_mutex_lock(&g_lock);
  const Waitable *entry = *find(group);
  const u32 waiting = entry ? entry->waiting : 0;
  pthread_mutex_unlock(&g_lock);
  return waiting;
}

void sync_waiters_retire(qor_event_group *group, u64 *counter) {
  pthread_mutex_lock(&g_lock);
  Waitable **at = find(group);
  Waitable *entry = *at;
  if (!entry) {
    pthread_mutex_unlock(&g_lock);
    return;
  }
  // Turns new waiters away, so the count can only fall from here.
  entry->retiring = true;
  const bool waited_on = entry->waiting > 0;
  pthread_mutex_unlock(&g_lock);

  if (waited_on) {
    // Stored before the signal, so a woken reader sees a changed value and leaves its loop.
    __atomic_store_n(counter, kGaveUp, __ATOMIC_RELEASE);
    qor_event_set(group, 0);
  }

  // The link is looked up again after the wait, because neighbouring entries may have been added
  // or freed while the lock was released.
  pthread_mutex_lock(&g_lock);
  while (entry->waiting > 0) pthread_cond_wait(&g_left, &g_lock);
  *find(group) = entry->next;
  pthread_mutex_unlock(&g_lock);
  free(entry);
}
