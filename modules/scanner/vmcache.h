// The companion's side of the scan-cache client settings: on operation 4100
// it asks the host for its system information and keeps the server list and
// key records found there. It runs no cache client of its own; a test-only
// operation hands the kept records back.
#pragma once

#include <cstdint>

#include "modules/loader/companion.h"

enum : uint32_t {
  SCANNER_OP_VMCACHE_CHANGED = 4100,  // (), on the host's thread of an engine call
  SCANNER_OP_VMCACHE_RECORDS = 13002,  // test-only (void *out, u64 capacity, u64 *size)
  SCANNER_HOST_SYSTEM_INFO = 2006,     // host service (void *out, u64 *size)
  SCANNER_TAG_VMCACHE_SERVERS = 929535,
  SCANNER_TAG_VMCACHE_KEY = 143104,
};

// Replaces the kept records by those of the host's current system
// information (none when it has none) -> 0, or the host's failure, which
// keeps the earlier records.
uint32_t scanner_vmcache_changed(HostCallback host);
// The kept records as the host sent them ({u32 tag, u32 length, bytes},
// in the host's order) -> 0, or 7009 when capacity is less than *size.
uint32_t scanner_vmcache_records(void *out, uint64_t capacity, uint64_t *size);
