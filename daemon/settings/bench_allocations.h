// Counts the heap allocations of a benchmark program: malloc, calloc and
// realloc are replaced by counting forwarders to the C library's allocator.
// Under a sanitizer the sanitizer owns the allocator: nothing is counted and
// allocations_counted() says so.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/types.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SETTINGS_BENCH_NO_COUNT 1
#endif
#endif

inline std::atomic<u64> bench_allocations{0};

#ifndef SETTINGS_BENCH_NO_COUNT
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *malloc(size_t size) {
  bench_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  bench_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void *realloc(void *p, size_t size) {
  bench_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}
constexpr bool allocations_counted() { return true; }
#else
constexpr bool allocations_counted() { return false; }
#endif
