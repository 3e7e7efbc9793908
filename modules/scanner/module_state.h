// The engine's state queries after an update: the status query 20802,
// which the host asks with a word holding 1 and which answers 0 while the
// engine runs soundly, and the quarantine rescan 4060. The companion's
// detections do not change with an update, so a rescan leaves the
// quarantined objects as they are; it is counted for a test-only operation
// to read back.
#pragma once

#include <cstdint>

enum : uint32_t {
  SCANNER_OP_QUARANTINE_RESCAN = 4060,  // (none, none)
  SCANNER_OP_STATUS_QUERY = 20802,      // (none, u32 *word holding 1)
  SCANNER_OP_RESCAN_COUNT = 13004,      // test-only (u64 *count): rescans so far
};

uint32_t scanner_status_query(const uint32_t *word);
uint32_t scanner_rescan_quarantine();
uint32_t scanner_rescan_count(uint64_t *count);
