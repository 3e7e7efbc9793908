// The deferral file's records: 36 bytes each, little-endian, one after the
// other in queue order.
#pragma once

#include <cstddef>
#include <vector>

#include "daemon/tasks/scheduler.h"
#include "platform/types.h"

constexpr size_t SCHED_DEFERRAL_RECORD_BYTES = 36;

// Appends the record's 36 bytes to out.
void sched_deferral_encode(const SchedDeferral &record, std::vector<u8> *out);
// Every whole record of data in order; a trailing partial record is
// ignored.
std::vector<SchedDeferral> sched_deferrals_decode(const u8 *data, size_t length);
