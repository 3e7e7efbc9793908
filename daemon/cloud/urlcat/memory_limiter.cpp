// The URL cache's process-wide budget.
#include "daemon/cloud/urlcat/memory_limiter.h"

#include <atomic>
#include <stdexcept>

namespace memory_limiter {

// A function-local static is built on first use, so charges made during start-up of other
// translation units find it ready.
static std::atomic<u32> &used_bytes() {
  static std::atomic<u32> used{0};
  return used;
}

// Forces the budget and the pools into being at start-up, before any
// cache can use them concurrently.
static const bool kReady = [] {
  used_bytes();
  pool_mutex();
  return true;
}();

void charge(u32 count) {
  std::atomic<u32> &used = used_bytes();
  u32 now = used.load();
  do {
    // Written as a subtraction because now + count could wrap; now never exceeds kLimit, so the
    // difference cannot. A failed exchange reloads now, and the check runs again on the new value.
    if (count > kLimit - now) throw std::bad_alloc();
  } while (!used.compare_exchange_weak(now, now + count));
}

void release(u32 count) {
  std::atomic<u32> &used = used_bytes();
  u32 now = used.load();
  do {
    if (now < count) throw std::runtime_error("freeing more memory than allocated");
  } while (!used.compare_exchange_weak(now, now - count));
}

u32 used() { return kReady ? used_bytes().load() : 0; }

std::mutex &pool_mutex() {
  static std::mutex mutex;
  return mutex;
}

void *allocate_small(size_t size) {
  // Refused before anything is charged.
  if (size > kNextSize) throw std::bad_alloc();
  const bool small = size <= kSmallSize;
  // The whole chunk is charged: 12 bytes count as 24, 25 bytes as 32.
  charge(small ? kSmallSize : kNextSize);
  void *p;
  {
    std::lock_guard<std::mutex> hold(pool_mutex());
    p = small ? chunk_pool<kSmallSize>::malloc() : chunk_pool<kNextSize>::malloc();
  }
  if (!p) throw std::bad_alloc();
  return p;
}

// size must be the one given to allocate_small, since it selects both the pool and the amount
// released.
void free_small(void *p, size_t size) {
  if (!p) return;
  const bool small = size <= kSmallSize;
  release(small ? kSmallSize : kNextSize);
  std::lock_guard<std::mutex> hold(pool_mutex());
  if (small)
    chunk_pool<kSmallSize>::free(p);
  else
    chunk_pool<kNextSize>::free(p);
}

}  // namespace memory_limiter
