// Settings text of any shape through the record reader and back.
#include <cstddef>
#include <cstdint>

#include "scache/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  json_t *value = json_loadb(reinterpret_cast<const char *>(data), size, JSON_ALLOW_NUL, nullptr);
  if (!value) return 0;
  if (scache_settings *settings = scache_settings_from_json(value)) {
    json_decref(scache_settings_to_json(settings));
    scache_settings_free(settings);
  }
  json_decref(value);
  return 0;
}
