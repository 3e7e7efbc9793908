// The scheduler's two stored states as outside input: deferral-file bytes
// decode into whole records that encode back to the same bytes, and any
// JSON at the last-run path yields only well-formed elements.
#include <jansson.h>

#include <cstdlib>
#include <cstring>

#include "daemon/tasks/sched_deferral_records.h"
#include "daemon/tasks/sched_last_runs.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  const std::vector<SchedDeferral> records = sched_deferrals_decode(data, size);
  if (records.size() != size / 36) abort();
  std::vector<u8> again;
  for (const SchedDeferral &record : records) sched_deferral_encode(record, &again);
  if (!again.empty() && memcmp(again.data(), data, again.size()) != 0) abort();

  json_t *stored = json_loadb(reinterpret_cast<const char *>(data), size, JSON_DECODE_ANY, nullptr);
  size_t seen = 0;
  sched_last_runs_apply(stored, [&seen](u32, i64) { ++seen; });
  if (seen > json_array_size(stored)) abort();
  json_decref(stored);
  return 0;
}
