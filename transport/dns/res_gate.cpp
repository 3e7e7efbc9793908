// Reader-writer gate over a mutex and a counting semaphore.
#include "transport/dns/res_gate.h"

#include <climits>
#include <cstdlib>

res_gate *res_gate_create(u32 slots) {
  auto *g = static_cast<res_gate *>(calloc(1, sizeof(res_gate)));
  if (!g) return nullptr;
  if (res_gate_init(g, slots) < 0) {
    free(g);
    return nullptr;
  }
  return g;
}

// Both pointers are cleared before anything can fail, so after a -1 the gate holds neither a mutex
// nor a semaphore and res_gate_destroy has nothing to free. A count above INT_MAX is refused
// because the semaphore takes an int.
int res_gate_init(res_gate *g, u32 slots) {
  g->mutex = nullptr;
  g->sem = nullptr;
  g->slots = 0;
  if (slots > INT_MAX) return -1;
  g->mutex = qor_lmutex_create();
  if (!g->mutex) return -1;
  g->slots = slots;
  g->sem = qor_sem_create(static_cast<int>(slots));
  if (!g->sem) {
    qor_lmutex_destroy(g->mutex);
    g->mutex = nullptr;
    return -1;
  }
  return 0;
}

int res_gate_read_lock(res_gate *g, int *mode) {
  if (!g || !mode) return -1;
  *mode = 0;
  qor_sem_wait(g->sem, -1);
  return 0;
}

int res_gate_write_lock(res_gate *g, int *mode) {
  if (!g || !mode) return -1;
  *mode = 0;
  // Without the mutex two writers could each collect 2 of 4 slots and wait for the rest forever.
  // It can be released once the loop ends, since the slots themselves then keep others out.
  qor_lmutex_lock(g->mutex);
  for (u32 i = 0; i < g->slots; ++i) qor_sem_wait(g->sem, -1);
  qor_lmutex_unlock(g->mutex);
  *mode = 1;
  return 0;
}

int res_gate_unlock(res_gate *g, int *mode) {
  if (!g || !mode) return -1;
  if (*mode == 1) {
    for (u32 i = 0; i < g->slots; ++i) qor_sem_post(g->sem);
    *mode = 0;
  } else {
    qor_sem_post(g->sem);
  }
  return 0;
}

void res_gate_destroy(res_gate *g) {
  if (!g) return;
  if (g->sem) qor_sem_destroy(g->sem);
  if (g->mutex) qor_lmutex_destroy(g->mutex);
  g->sem = nullptr;
  g->mutex = nullptr;
  g->slots = 0;
}

void res_gate_free(res_gate *g) {
  if (!g) return;
  res_gate_destroy(g);
  free(g);
}
