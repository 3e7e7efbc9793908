// Encoding of the deferral file's records.
#include "daemon/tasks/sched_deferral_records.h"

namespace {

// Converts deferral records to and from fixed-size little-endian bytes. Encoding and decoding
// share the same field order, so a change to one must be matched in the other.
void put(std::vector<u8> *out, u64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<u8>(value >> (8 * i)));
}

u64 get(const u8 *at, int bytes) {
  u64 value = 0;
  // Widening before the shift lets bytes 4 to 7 reach the upper half.
  for (int i = 0; i < bytes; ++i) value |= static_cast<u64>(at[i]) << (8 * i);
  return value;
}

}  // namespace

void sched_deferral_encode(const SchedDeferral &record, std::vector<u8> *out) {
  put(out, record.task_id, 4);
  put(out, record.deferral_id, 4);
  put(out, record.kind, 4);
  put(out, static_cast<u64>(record.last_notice), 8);
  put(out, static_cast<u64>(record.answer), 8);
  put(out, static_cast<u64>(record.deadline), 8);
}

std::vector<SchedDeferral> sched_deferrals_decode(const u8 *data, size_t length) {
  std::vector<SchedDeferral> records;
  // The subtraction cannot wrap, since at advances only past whole records: length 80 leaves 80,
  // 44, then 8, giving two records.
  for (size_t at = 0; length - at >= SCHED_DEFERRAL_RECORD_BYTES;
       at += SCHED_DEFERRAL_RECORD_BYTES) {
    const u8 *r = data + at;
    records.push_back({static_cast<u32>(get(r, 4)), static_cast<u32>(get(r + 4, 4)),
                       static_cast<u32>(get(r + 8, 4)), static_cast<i64>(get(r + 12, 8)),
                       static_cast<i64>(get(r + 20, 8)), static_cast<i64>(get(r + 28, 8))});
  }
  return records;
}
