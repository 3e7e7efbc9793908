// Descriptor queue: grows in steps of ten entries.
#include "ipc/fd_queue.h"

#include <cstdlib>
#include <cstring>

// Keeps descriptors in arrival order in one array: push appends, growing it when full, and pop
// takes the front. A failed growth returns -1 and leaves the queue unchanged.
int fd_queue_push(fd_queue *queue, int fd) {
  if (queue->count == queue->capacity) {
    const u32 capacity = queue->capacity + 10;
    auto *items = static_cast<int *>(realloc(queue->items, capacity * sizeof(int)));
    if (!items) return -1;
    queue->items = items;
    queue->capacity = capacity;
  }
  queue->items[queue->count++] = fd;
  return 0;
}

int fd_queue_pop(fd_queue *queue) {
  if (queue->count == 0) return -1;
  const int fd = queue->items[0];
  --queue->count;
  // Popping from 4, 7, 9 returns 4 and moves two ints down.
  memmove(queue->items, queue->items + 1, queue->count * sizeof(int));
  return fd;
}

void fd_queue_free(fd_queue *queue) {
  if (queue->count != 0) abort();
  free(queue->items);
  queue->items = nullptr;
  queue->capacity = 0;
}
