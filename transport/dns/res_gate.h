// The resolver's reader-writer gate: a reader takes one slot of a counting
// semaphore, a writer takes every slot. The slot count therefore also bounds
// how many readers (queries) run at once.
#pragma once

#include "platform/qor_sem.h"
#include "platform/qor_sync.h"
#include "platform/types.h"

struct res_gate {
  _qor_lmutex_t_ *mutex;  // serialises writers while they collect slots
  qor_sem *sem;
  u32 slots;
};

// A heap gate, or NULL when allocation or initialisation fails.
res_gate *res_gate_create(u32 slots);
int res_gate_init(res_gate *g, u32 slots);
// The mode word records the kind of hold: 0 shared, 1 exclusive. Unlock
// returns every slot for an exclusive hold (and resets the word to 0), one
// slot otherwise. Each gives -1 only for a NULL argument.
int res_gate_read_lock(res_gate *g, int *mode);
int res_gate_write_lock(res_gate *g, int *mode);
int res_gate_unlock(res_gate *g, int *mode);
void res_gate_destroy(res_gate *g);
void res_gate_free(res_gate *g);
