// The daemon's heap policy through mallopt.
#include "platform/heap_policy.h"

#include <malloc.h>

namespace {

constexpr int kKeptFreeBytes = 64 << 20;
constexpr int kHeapBlockLimit = 4 << 20;

}  // namespace

void heap_policy_apply() {
  // Setting either fixes both: the C library stops adjusting them itself.
  mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
}

void heap_policy_start_done() { malloc_trim(0); }
