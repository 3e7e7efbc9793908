// Lock, semaphore, event and condition services over the qor_ layer's
// objects, which end the process on errors only a damaged object causes.
#include "engine/services/service_result.h"
#include "engine/services/system_services.h"

namespace engine_service {

// A refused call leaves *out as it was: with initial -1 and *out holding 0x1234, the caller still
// reads 0x1234 afterwards.
u32 SemCreate(i32 initial, qor_sem **out) {
  // The layer aborts on a negative count.
  if (!out || initial < 0) return SVC_INVALID_ARG;
  *out = qor_sem_create(initial);
  return SVC_OK;
}

u32 SemWait(qor_sem *sem) {
  // The timeout of -1 asks for a wait without limit, so no timeout is reported here; SemTimedWait
  // is the call for that.
  qor_sem_wait(sem, -1);
  return SVC_OK;
}

// A timeout of 0 turns the wait into a poll: a count of 0 gives SVC_FAILED at once instead of
// blocking.
u32 SemTryWait(qor_sem *sem) { return qor_sem_wait(sem, 0) == 0 ? SVC_OK : SVC_FAILED; }

u32 SemPost(qor_sem *sem) {
  qor_sem_post(sem);
  return SVC_OK;
}

u32 SemDestroy(qor_sem *sem) {
  qor_sem_destroy(sem);
  return SVC_OK;
}

u32 SemTimedWait(qor_sem *sem, int timeout_ms) {
  return qor_sem_wait(sem, timeout_ms) == 0 ? SVC_OK : SVC_FAILED;
}

u32 MutexCreate(_qor_lmutex_t_ **out) {
  if (!out) return SVC_INVALID_ARG;
  *out = qor_lmutex_create();
  return SVC_OK;
}

u32 MutexLock(_qor_lmutex_t_ *mutex) {
  qor_lmutex_lock(mutex);
  return SVC_OK;
}

u32 MutexUnlock(_qor_lmutex_t_ *mutex) {
  qor_lmutex_unlock(mutex);
  return SVC_OK;
}

u32 MutexDestroy(_qor_lmutex_t_ *mutex) {
  qor_lmutex_destroy(mutex);
  return SVC_OK;
}

u32 MutexTryLock(_qor_lmutex_t_ *mutex) {
  // The mutex is recursive, so the owner's own try succeeds and adds a hold that needs its own
  // MutexUnlock; another thread gets SVC_BUSY.
  return qor_lmutex_trylock(mutex) == 0 ? SVC_OK : SVC_BUSY;
}

u32 RwLockCreate(qor_rwlock **out) {
  if (!out) return SVC_INVALID_ARG;
  qor_rwlock *lock = qor_rwlock_create();
  // *out is written only after the create succeeded, so a failure leaves the caller's handle
  // alone.
  if (!lock) return SVC_FAILED;
  *out = lock;
  return SVC_OK;
}

u32 RwLockDestroy(qor_rwlock *lock) {
  if (!lock) return SVC_INVALID_ARG;
  qor_rwlock_destroy(lock);
  return SVC_OK;
}

u32 RwLockReadLock(qor_rwlock *lock) {
  if (!lock) return SVC_INVALID_ARG;
  qor_rwlock_rdlock(lock);
  return SVC_OK;
}

u32 RwLockWriteLock(qor_rwlock *lock) {
  if (!lock) return SVC_INVALID_ARG;
  qor_rwlock_wrlock(lock);
  return SVC_OK;
}

u32 RwLockUnlock(qor_rwlock *lock) {
  if (!lock) return SVC_INVALID_ARG;
  // One unlock serves both kinds of hold, and each read lock needs its own.
  qor_rwlock_unlock(lock);
  return SVC_OK;
}

u32 EventCreate(u64 count, qor_event_group **out) {
  // With a null out no group is made, since nobody would hold the handle to destroy it; the call
  // still returns SVC_OK.
  if (out) *out = qor_event_create(count, 0);
  return SVC_OK;
}

u32 EventSet(qor_event_group *group, int index) {
  qor_event_set(group, index);
  return SVC_OK;
}

u32 EventWait(qor_event_group *group, u64 count, const int *indices, int wait_all,
              int timeout_ms, int *outcome) {
  const int result = qor_event_wait(group, count, indices, wait_all, timeout_ms);
  // A timeout is not a service error: it arrives as -1 in *outcome. Otherwise the value is a
  // position in indices, not an event number, so waiting on {1} yields 0 when event 1 is set.
  if (outcome) *outcome = result;
  return SVC_OK;
}

u32 EventDestroy(qor_event_group *group) {
  qor_event_destroy(group);
  return SVC_OK;
}

u32 CondCreate(qor_cond **out) {
  if (!out) return SVC_INVALID_ARG;
  *out = qor_cond_create();
  return SVC_OK;
}

u32 CondDestroy(qor_cond *cond) {
  qor_cond_destroy(cond);
  return SVC_OK;
}

u32 CondSignal(qor_cond *cond, int broadcast) {
  qor_cond_signal(cond, broadcast != 0);
  return SVC_OK;
}

u32 CondWait(qor_cond *cond, _qor_lmutex_t_ *mutex, int timeout_ms) {
  // The layer's wait works on the mutex inside the wrapper. Its result is dropped, so SVC_OK may
  // also follow a timeout and callers must test their condition again in a loop.
  qor_cond_wait(cond, &mutex->mutex, timeout_ms);
  return SVC_OK;
}

}  // namespace engine_service
