// The upload's two ways into the process scanner's quarantine.
#include "daemon/quarantine/quarantine_objects.h"

#include "daemon/quarantine/engine_quarantine.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_kind_wrappers.h"

// Uses the process-wide instance, so callers need none of their own; the result passes through
// unchanged.
u32 quar_object_read(u32 id_low, u32 id_high, CStream *out, const char *dir) {
  return quarantine_read(ug_zorvs_scanner, id_low, id_high, out, dir);
}

// Goes directly to the engine's information request, not through the operations of
// engine_quarantine.h.
u32 quar_object_query(const char *request, u32 length, void *answer, u32 answer_size) {
  return engine_info_request(ug_zorvs_scanner, request, length, answer, answer_size);
}
