// The daemon's heap policy through mallopt and malloc_trim.
#include "platform/heap_policy.h"

#include <malloc.h>
#include <sys/resource.h>

namespace {

constexpr int kKeptFreeBytes = 4 << 20;
constexpr int kHeapBlockLimit = 4 << 20;
// Pages a thread's work may fault in without a trim after it: 16 MiB.
constexpr long kWorkPagesKept = 4096;

// This thread's page faults at its last heap_policy_work_done.
thread_local long faults_seen = 0;

long thread_faults() {
  rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_minflt + usage.ru_majflt;
}

}  // namespace

void heap_policy_apply() {
  // Setting either fixes both: the C library stops adjusting them itself.
  mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
}

void heap_policy_start_done() { malloc_trim(0); }

void heap_policy_work_done() {
  const long faults = thread_faults();
  const long since = faults - faults_seen;
  faults_seen = faults;
  if (since > kWorkPagesKept) malloc_trim(0);
}
