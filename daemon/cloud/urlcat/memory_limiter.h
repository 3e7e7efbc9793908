// The process-wide 1 MiB budget of the URL cache and the budgeted pooled
// allocator of its containers. Every allocation is charged before storage
// is taken from a fixed-size chunk pool; every deallocation released before
// the chunks go back. Charges are atomic and the pools share one mutex, so
// caches on different threads may use the budget at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

#include <boost/pool/pool_alloc.hpp>
#include <boost/pool/singleton_pool.hpp>

#include "platform/types.h"

namespace memory_limiter {

constexpr u32 kLimit = 1048576;

// Throws std::bad_alloc, changing nothing, when count would pass the limit.
void charge(u32 count);
// Throws std::runtime_error "freeing more memory than allocated", changing
// nothing, when more is released than is in use.
void release(u32 count);
u32 used();

// Guards every pool operation.
std::mutex &pool_mutex();

// The chunk pool of one chunk size (first block of 512 chunks).
template <size_t Size>
using chunk_pool = boost::singleton_pool<boost::fast_pool_allocator_tag, Size,
                                         boost::default_user_allocator_new_delete,
                                         boost::details::pool::null_mutex, 512>;

// Small objects: sizes up to kSmallSize come from the kSmallSize pool,
// larger ones up to kNextSize from the next pool; each charges its chunk.
constexpr size_t kSmallSize = 24;
constexpr size_t kNextSize = 32;
void *allocate_small(size_t size);
void free_small(void *p, size_t size);

}  // namespace memory_limiter

// A stateless standard allocator over the budget and the chunk pools.
template <class T>
struct limited_pool_allocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = limited_pool_allocator<U>;
  };

  limited_pool_allocator() = default;
  template <class U>
  limited_pool_allocator(const limited_pool_allocator<U> &) {}

  T *allocate(size_t n) {
    using pool = memory_limiter::chunk_pool<sizeof(T)>;
    if (n > memory_limiter::kLimit / sizeof(T)) throw std::bad_alloc();
    memory_limiter::charge(static_cast<u32>(n * sizeof(T)));
    void *p;
    {
      std::lock_guard<std::mutex> hold(memory_limiter::pool_mutex());
      p = n == 1 ? pool::malloc() : pool::ordered_malloc(n);
    }
    if (!p) throw std::bad_alloc();  // the charge stays counted
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t n) {
    using pool = memory_limiter::chunk_pool<sizeof(T)>;
    memory_limiter::release(static_cast<u32>(n * sizeof(T)));
    std::lock_guard<std::mutex> hold(memory_limiter::pool_mutex());
    if (n == 1)
      pool::free(p);
    else
      pool::ordered_free(p, n);
  }
};

template <class T, class U>
bool operator==(const limited_pool_allocator<T> &, const limited_pool_allocator<U> &) {
  return true;
}
template <class T, class U>
bool operator!=(const limited_pool_allocator<T> &, const limited_pool_allocator<U> &) {
  return false;
}
