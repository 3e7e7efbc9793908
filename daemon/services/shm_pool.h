// The shared-memory slot pool through which file data of guest scans
// passes between the scanner and the guest-protection agent.
#pragma once

#include "platform/types.h"

struct shm_pool;

// The process's pool; null when it was not created (workers then run
// without slots).
extern shm_pool *ug_shm_pool;

// Waits for a free slot and takes it: its address in *address, *size
// lowered to the slot size, and its byte offset in the segment returned.
u32 shm_pool_get(shm_pool *pool, void **address, u32 *size);
// Gives back the slot that holds address; a null address does nothing. 0.
int shm_pool_put(shm_pool *pool, const void *address);
