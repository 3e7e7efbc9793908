// Imported XML documents.
#include <cstdint>

#include "modules/confeng/settings_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A refused document gives null, which json_decref ignores; an accepted tree is freed.
  json_decref(settings_from_xml(reinterpret_cast<const char *>(data), size));
  return 0;
}
