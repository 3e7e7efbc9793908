// The detection list's accessors.
#include <cstdlib>

#include "engine/scan/engine_scan.h"
#include "platform/lasterr.h"

namespace {

// Hands out, counts and frees the entries stored right behind a detection list's header. The
// accessors first pass the list through this check, which sets the last error for null or a wrong
// magic. An entry from detection_list_get points into the list's block, so it ends with
// detection_list_free.
bool valid(const EngineDetectionList *list) {
  if (list && list->magic == kDetectionListMagic) return true;
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
  return false;
}

}  // namespace

EngineDetection *detection_list_get(EngineDetectionList *list, i32 index) {
  if (!valid(list)) return nullptr;
  if (index < 0 || index >= list->count) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    return nullptr;
  }
  return &list->entries()[index];
}

i32 detection_list_count(EngineDetectionList *list) { return valid(list) ? list->count : -1; }

void detection_list_free(EngineDetectionList *list) {
  if (!valid(list)) return;
  for (i32 i = 0; i < list->count; i++) {
    EngineDetection &d = list->entries()[i];
    for (char *text : {d.object, d.threat, d.action, d.information, d.message_id, d.sender,
                       d.recipient}) {
      // free accepts null, so a text that was not set needs no test.
      free(text);
    }
  }
  list->magic = 0;
  free(list);
}
