// The slot pool before it can be created: there is none, so no caller may
// take or return a slot (workers only do so when ug_shm_pool is set).
#include "daemon/services/shm_pool.h"

#include <cstdlib>

shm_pool *ug_shm_pool = nullptr;

u32 shm_pool_get(shm_pool *, void **, u32 *) { abort(); }

int shm_pool_put(shm_pool *, const void *address) {
  if (!address) return 0;
  abort();
}
