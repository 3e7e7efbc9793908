// The status query and the quarantine rescan.
#include "modules/scanner/module_state.h"

#include <atomic>

namespace {

// Checks the status query's argument and answers from that alone, and counts rescan requests in an
// atomic counter shared by the process.
std::atomic<uint64_t> rescans{0};

}  // namespace

uint32_t scanner_status_query(const uint32_t *word) {
  if (!word || *word != 1) return 7010;
  return 0;
}

uint32_t scanner_rescan_quarantine() {
  rescans.fetch_add(1);
  return 0;
}

uint32_t scanner_rescan_count(uint64_t *count) {
  if (!count) return 7010;
  *count = rescans.load();
  return 0;
}
