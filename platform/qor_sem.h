// Counting semaphores private to the process. Creating may fail and returns
// null; posting, waiting and destroying abort when the primitive fails.
#pragma once

#include <semaphore.h>

struct qor_sem {
  sem_t sem;
};

// A negative initial value aborts.
qor_sem *qor_sem_create(int initial);
int qor_sem_post(qor_sem *sem);
// 0 when taken; -1 with own error 15 (timed out) when not. timeout_ms < 0
// waits without limit, 0 only tries, > 0 waits at most that long.
int qor_sem_wait(qor_sem *sem, int timeout_ms);
int qor_sem_trywait(qor_sem *sem);
int qor_sem_wait_forever(qor_sem *sem);
void qor_sem_destroy(qor_sem *sem);
