// Lock mutexes (recursive), condition variables and reader/writer locks of
// the qor_ layer. Creating may fail and returns null (without a last error);
// locking, unlocking, waiting, signalling and destroying must not fail, so a
// failure of the underlying primitive aborts the process.
#pragma once

#include <pthread.h>

// A recursive mutex: its owner may lock it again and unlocks once per lock.
struct _qor_lmutex_t_ {
  pthread_mutex_t mutex;
};

_qor_lmutex_t_ *qor_lmutex_create();
int qor_lmutex_lock(_qor_lmutex_t_ *m);
void qor_lmutex_unlock(_qor_lmutex_t_ *m);
// 0 when now held, 1 when another thread holds it.
int qor_lmutex_trylock(_qor_lmutex_t_ *m);
void qor_lmutex_destroy(_qor_lmutex_t_ *m);

struct qor_cond {
  pthread_cond_t cond;
};

qor_cond *qor_cond_create();
// The caller holds mutex. timeout_ms < 0 waits without limit, otherwise at
// most until now + timeout_ms (0 returns at once). Returns on a wake-up, an
// interruption or expiry alike: callers re-test their own predicate.
void qor_cond_wait(qor_cond *cond, pthread_mutex_t *mutex, int timeout_ms);
// Wakes one waiter, or all of them when broadcast.
void qor_cond_signal(qor_cond *cond, bool broadcast);
void qor_cond_destroy(qor_cond *cond);

struct qor_rwlock {
  pthread_rwlock_t lock;
};

qor_rwlock *qor_rwlock_create();
int qor_rwlock_rdlock(qor_rwlock *lock);
int qor_rwlock_wrlock(qor_rwlock *lock);
int qor_rwlock_unlock(qor_rwlock *lock);
void qor_rwlock_destroy(qor_rwlock *lock);
