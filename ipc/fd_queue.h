// A queue of descriptors travelling with a socket's data, oldest first.
#pragma once

#include "platform/types.h"

struct fd_queue {
  int *items;
  u32 count;
  u32 capacity;
};

// 0, or -1 when the queue cannot grow.
int fd_queue_push(fd_queue *queue, int fd);
// The oldest entry, -1 when empty.
int fd_queue_pop(fd_queue *queue);
// Freeing a queue that still holds entries aborts.
void fd_queue_free(fd_queue *queue);
