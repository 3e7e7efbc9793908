// Interim engine start-up: no engine is created yet, so the daemon runs
// without one and the scanner's engine steps never run.
#include "daemon/main/engine_start.h"

#include "platform/event_log.h"
#include "platform/lasterr.h"

namespace {
constexpr u32 kEngineUnavailableEvent = 0x1510000C;
}

void engine_scanner_create() {
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEngineUnavailableEvent, &reason);
}

int load_engine_modules(_t_zorvs_scanner_ *) { return 0; }

void scanner_engine_start(u32) {}

int log_module_versions() { return 0; }
