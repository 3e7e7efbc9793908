// Hostile messages of the event queue: any bytes any local process can send.
#include <cstddef>
#include <cstdint>

#include "daemon/events/event_queue.h"
#include "platform/event_log.h"

namespace {
long ignore_text(const char *) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    event_log_init_quiet();
    log_zorvs_s.text_callback = ignore_text;  // renders every record
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    return true;
  }();
  (void)ready;
  event_queue_deliver(data, size);
  return 0;
}
