// The engine's allocations, with a countdown that tests set to make one of
// them fail and so reach every clean-up path of a read.
#include <atomic>
#include <cstdlib>

#include "schema/runtime/rules.h"

namespace {

std::atomic<long> failing_allocation{0};

// True when this allocation is the one the test asked to fail.
bool fail_this_one() {
  if (failing_allocation.load(std::memory_order_relaxed) == 0) return false;
  return failing_allocation.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace

void schema_fail_allocation_for_testing(long n) {
  failing_allocation.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

void *schema_malloc(std::size_t size) {
  return fail_this_one() ? nullptr : std::malloc(size);
}

void *schema_calloc(std::size_t count, std::size_t size) {
  return fail_this_one() ? nullptr : std::calloc(count, size);
}
