// Lock mutexes, condition variables and reader/writer locks.
#include "platform/qor_sync.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/qor_init.h"
#include "platform/qor_time.h"

namespace {

// Shared by every lock mutex; a mutex keeps its recursive type after the
// attribute is destroyed, so the last qor_fini may drop it.
pthread_mutexattr_t recursive_attr;

// Returns nonzero on failure, after destroying a half-prepared attribute so that nothing is left
// behind.
int lmutex_module_init() {
  if (pthread_mutexattr_init(&recursive_attr) != 0) return 1;
  if (pthread_mutexattr_settype(&recursive_attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
    pthread_mutexattr_destroy(&recursive_attr);
    return 1;
  }
  return 0;
}

void lmutex_module_fini() {
  if (pthread_mutexattr_destroy(&recursive_attr) != 0) abort();
}

qor_layer_module lmutex_module{{0}, lmutex_module_init, lmutex_module_fini};

// For pthread calls, which return their error code instead of setting errno.
void must(int rc) {
  if (rc != 0) abort();
}

}  // namespace

// Registration comes first because pthread_mutex_init reads recursive_attr. A later failure frees
// the memory but leaves the module registered.
_qor_lmutex_t_ *qor_lmutex_create() {
  if (qor_module_register(&lmutex_module) != 0) return nullptr;
  auto *m = static_cast<_qor_lmutex_t_ *>(malloc(sizeof(_qor_lmutex_t_)));
  if (!m) return nullptr;
  if (pthread_mutex_init(&m->mutex, &recursive_attr) != 0) {
    free(m);
    return nullptr;
  }
  return m;
}

// The result is always 0, since a failure aborts.
int qor_lmutex_lock(_qor_lmutex_t_ *m) {
  must(pthread_mutex_lock(&m->mutex));
  return 0;
}

void qor_lmutex_unlock(_qor_lmutex_t_ *m) { must(pthread_mutex_unlock(&m->mutex)); }

// EBUSY is the one refusal passed on to the caller. The owner gets 0 and one more level: a lock
// followed by a trylock needs two unlocks.
int qor_lmutex_trylock(_qor_lmutex_t_ *m) {
  int rc = pthread_mutex_trylock(&m->mutex);
  if (rc == EBUSY) return 1;
  must(rc);
  return 0;
}

// Null is accepted. With glibc, destroying a mutex that is still locked reports EBUSY and so
// aborts.
void qor_lmutex_destroy(_qor_lmutex_t_ *m) {
  if (!m) return;
  must(pthread_mutex_destroy(&m->mutex));
  free(m);
}

qor_cond *qor_cond_create() {
  auto *c = static_cast<qor_cond *>(malloc(sizeof(qor_cond)));
  if (!c) return nullptr;
  if (pthread_cond_init(&c->cond, nullptr) != 0) {
    free(c);
    return nullptr;
  }
  return c;
}

void qor_cond_wait(qor_cond *cond, pthread_mutex_t *mutex, int timeout_ms) {
  int rc;
  if (timeout_ms < 0) {
    rc = pthread_cond_wait(&cond->cond, mutex);
  } else {
    timespec deadline;
    // The timed wait takes an absolute time. The condition has default attributes, so the deadline
    // must be on the realtime clock. Each call computes a new one: a caller that loops with 100 ms
    // can wait longer than 100 ms in total.
    qor_abstime_after_ms(&deadline, timeout_ms);
    rc = pthread_cond_timedwait(&cond->cond, mutex, &deadline);
  }
  if (rc != 0 && rc != EINTR && rc != ETIMEDOUT) abort();
}

// A signal is not stored: with nobody waiting it has no effect, so callers must record the event
// in their predicate.
void qor_cond_signal(qor_cond *cond, bool broadcast) {
  must(broadcast ? pthread_cond_broadcast(&cond->cond) : pthread_cond_signal(&cond->cond));
}

void qor_cond_destroy(qor_cond *cond) {
  if (!cond) return;
  must(pthread_cond_destroy(&cond->cond));
  free(cond);
}

qor_rwlock *qor_rwlock_create() {
  auto *l = static_cast<qor_rwlock *>(malloc(sizeof(qor_rwlock)));
  if (!l) return nullptr;
  if (pthread_rwlock_init(&l->lock, nullptr) != 0) {
    free(l);
    return nullptr;
  }
  return l;
}

int qor_rwlock_rdlock(qor_rwlock *lock) {
  must(pthread_rwlock_rdlock(&lock->lock));
  return 0;
}

// Not recursive: with glibc, a thread that already holds the write lock gets EDEADLK here, which
// aborts.
int qor_rwlock_wrlock(qor_rwlock *lock) {
  must(pthread_rwlock_wrlock(&lock->lock));
  return 0;
}

int qor_rwlock_unlock(qor_rwlock *lock) {
  must(pthread_rwlock_unlock(&lock->lock));
  return 0;
}

void qor_rwlock_destroy(qor_rwlock *lock) {
  if (!lock) return;
  must(pthread_rwlock_destroy(&lock->lock));
  free(lock);
}
