// The shared-memory slot pool through which file data of guest scans
// passes between the scanner and the guest-protection agent: one segment
// of equal slots, a semaphore counting the free ones and a stack of their
// numbers. Only byte offsets cross the process boundary.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include "platform/qor_shm.h"
#include "platform/types.h"

struct shm_pool {
  // The segment in this process; none until it exists.
  u8 *base;
  // Numbers of the free slots; the top is at free_count - 1.
  i32 *free_slots;
  i32 free_count;
  i32 slot_count;
  u32 slot_size;
  // The segment id as decimal text, published for the agent to attach.
  char segment_id_text[256];
  qor_shm *segment;
  sem_t free_slots_sem;
  // Guards free_slots and free_count only; never held while waiting.
  pthread_mutex_t lock;
};

// The process's pool; null when it was not created (workers then run
// without slots).
extern shm_pool *ug_shm_pool;

// Fills a fresh record: a private segment of slot_count x slot_size bytes
// (mode 0600) and every slot free, slot 0 handed out first. A segment that
// cannot be made ends the process (event 0x151000D9, status 71).
void shm_pool_init(shm_pool *pool, int slot_count, u32 slot_size);
// Waits for a free slot and takes it: its address in *address, *size
// lowered to the slot size, and its byte offset in the segment returned.
u32 shm_pool_get(shm_pool *pool, void **address, u32 *size);
// Gives back the slot that holds address; a null address does nothing. 0.
// A slot given back twice, or an address outside the segment, aborts.
int shm_pool_put(shm_pool *pool, const void *address);
// Waits until every slot is back, then removes the segment. The record
// itself stays the caller's.
void shm_pool_destroy(shm_pool *pool);
