// The UTC date text of the plain logs and the scan-log summaries.
#include "daemon/logs/iso_date.h"

#include <cstdlib>
#include <cstring>

#include "platform/oom.h"
#include "platform/qor_time.h"

namespace {

constexpr size_t kDateTextSize = 128;

}  // namespace

char *iso_date_text(i64 seconds) {
  char text[kDateTextSize];
  if (qor_strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", seconds, 1) != 0) return nullptr;
  char *copy = strdup(text);
  if (!copy) qor_out_of_memory();
  return copy;
}
