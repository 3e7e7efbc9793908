// Counting semaphores over unnamed POSIX semaphores.
#include "platform/qor_sem.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/lasterr.h"
#include "platform/qor_time.h"

qor_sem *qor_sem_create(int initial) {
  if (initial < 0) abort();
  auto *s = static_cast<qor_sem *>(malloc(sizeof(qor_sem)));
  if (!s) return nullptr;
  // The 0 keeps the semaphore private to this process's threads. An initial value above
  // SEM_VALUE_MAX fails here and gives null.
  if (sem_init(&s->sem, 0, static_cast<unsigned>(initial)) != 0) {
    free(s);
    return nullptr;
  }
  return s;
}

int qor_sem_post(qor_sem *sem) {
  if (sem_post(&sem->sem) != 0) abort();
  return 0;
}

namespace {

// One attempt of a timed or non-waiting take: true taken, false not taken;
// interruptions are retried, any other failure aborts.
bool sem_take(qor_sem *sem, const timespec *deadline) {
  for (;;) {
    // The deadline is absolute, so a retry after an interruption does not lengthen the wait.
    // sem_timedwait measures it against CLOCK_REALTIME.
    int rc = deadline ? sem_timedwait(&sem->sem, deadline) : sem_trywait(&sem->sem);
    if (rc == 0) return true;
    // A timed take ends with ETIMEDOUT, a try with EAGAIN; both mean not taken.
    if (errno == ETIMEDOUT || errno == EAGAIN) return false;
    if (errno != EINTR) abort();
  }
}

}  // namespace

int qor_sem_wait(qor_sem *sem, int timeout_ms) {
  if (timeout_ms < 0) {
    while (sem_wait(&sem->sem) != 0) {
      if (errno != EINTR) abort();
    }
    return 0;
  }
  timespec deadline;
  // For 0 the deadline stays unset, and sem_take gets null instead.
  if (timeout_ms > 0) qor_abstime_after_ms(&deadline, timeout_ms);
  if (sem_take(sem, timeout_ms > 0 ? &deadline : nullptr)) return 0;
  qor_lasterr_set_code(QOR_E_TIMEOUT);
  return -1;
}

int qor_sem_trywait(qor_sem *sem) { return qor_sem_wait(sem, 0); }

int qor_sem_wait_forever(qor_sem *sem) { return qor_sem_wait(sem, -1); }

void qor_sem_destroy(qor_sem *sem) {
  if (!sem) return;
  // No thread may still be waiting here.
  if (sem_destroy(&sem->sem) != 0) abort();
  free(sem);
}
