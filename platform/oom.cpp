// Fatal out-of-memory handling: event 0x14100002 through the process event
// log, then abort.
#include "platform/oom.h"

#include <cstdlib>

#include "platform/event_log.h"

namespace {
constexpr u32 kOutOfMemoryEvent = 0x14100002;
}

void qor_out_of_memory() {
  EventLogArgNull none;
  if (zorv_event_log)
    zorv_event_log->Write(static_cast<int>(EVENT_SEVERITY_ERROR), kOutOfMemoryEvent, &none, &none,
                          &none, &none, &none, &none, &none);
  else
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
  abort();
}
