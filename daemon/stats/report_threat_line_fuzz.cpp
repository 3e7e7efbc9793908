// Threat-list lines as a report reads them back.
#include <cstddef>
#include <cstdint>

#include "daemon/stats/report_days.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReportThreat threat;
  report_threat_line_parse(reinterpret_cast<const char *>(data), size, &threat);
  return 0;
}
