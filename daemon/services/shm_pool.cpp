// The shared-memory slot pool: a System V segment cut into equal slots, a
// process-private semaphore of free slots and a stack of free slot numbers.
#include "daemon/services/shm_pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/event_log.h"
#include "platform/lasterr.h"
#include "platform/oom.h"

shm_pool *ug_shm_pool = nullptr;

namespace {

constexpr u32 kEventSegmentFailed = 0x151000D9;

void check(int result) {
  if (result != 0) abort();
}

// A wait a signal interrupts is waited again: callers rely on a slot.
void wait_free_slot(shm_pool *pool) {
  while (sem_wait(&pool->free_slots_sem) != 0)
    if (errno != EINTR) abort();
}

}  // namespace

void shm_pool_init(shm_pool *pool, int slot_count, u32 slot_size) {
  pool->base = nullptr;
  pool->free_slots = nullptr;
  pool->free_count = 0;
  pool->slot_count = slot_count;
  pool->slot_size = slot_size;
  pool->segment_id_text[0] = '\0';
  check(pthread_mutex_init(&pool->lock, nullptr));
  void *address = nullptr;
  pool->segment = qor_shm_create("trov", pool->segment_id_text, sizeof pool->segment_id_text,
                                 static_cast<size_t>(slot_count) * slot_size, &address, 0);
  if (!pool->segment) {
    EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventSegmentFailed, &reason);
    _exit(71);
  }
  pool->base = static_cast<u8 *>(address);
  check(sem_init(&pool->free_slots_sem, 0, static_cast<unsigned>(slot_count)));
  pool->free_slots = static_cast<i32 *>(calloc(static_cast<size_t>(slot_count), sizeof(i32)));
  if (!pool->free_slots) qor_out_of_memory();
  pool->free_count = slot_count;
  // Slot 0 on top: the first takers get slots 0, 1, 2 ...
  for (i32 j = 0; j < slot_count; ++j) pool->free_slots[j] = slot_count - 1 - j;
}

u32 shm_pool_get(shm_pool *pool, void **address, u32 *size) {
  wait_free_slot(pool);
  check(pthread_mutex_lock(&pool->lock));
  const i32 slot = pool->free_slots[--pool->free_count];
  const u32 offset = static_cast<u32>(slot) * pool->slot_size;
  *address = pool->base + offset;
  if (*size > pool->slot_size) *size = pool->slot_size;
  check(pthread_mutex_unlock(&pool->lock));
  return offset;
}

int shm_pool_put(shm_pool *pool, const void *address) {
  if (!address) return 0;
  const auto *byte = static_cast<const u8 *>(address);
  const size_t extent = static_cast<size_t>(pool->slot_count) * pool->slot_size;
  // A foreign address would put a slot number on the stack that hands out
  // memory outside the segment.
  if (byte < pool->base || byte >= pool->base + extent) abort();
  check(pthread_mutex_lock(&pool->lock));
  if (pool->free_count >= pool->slot_count) abort();
  pool->free_slots[pool->free_count++] = static_cast<i32>((byte - pool->base) / pool->slot_size);
  check(pthread_mutex_unlock(&pool->lock));
  check(sem_post(&pool->free_slots_sem));
  return 0;
}

void shm_pool_destroy(shm_pool *pool) {
  for (i32 i = 0; i < pool->slot_count; ++i) wait_free_slot(pool);
  check(pthread_mutex_destroy(&pool->lock));
  if (qor_shm_close(pool->segment) != 0) abort();
  pool->segment = nullptr;
  pool->base = nullptr;
  free(pool->free_slots);
  pool->free_slots = nullptr;
}
