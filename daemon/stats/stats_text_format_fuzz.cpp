// Statistics text files as the saver reads them back.
#include <cstddef>
#include <cstdint>

#include "daemon/stats/stats_text_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  u64 values[STATS_COUNTERS];
  stats_text_parse(reinterpret_cast<const char *>(data), size, values);
  return 0;
}
