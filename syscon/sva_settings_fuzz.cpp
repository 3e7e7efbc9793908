// Fuzzes the guest-protection settings reader with arbitrary JSON texts.
#include <string>

#include "platform/event_log.h"
#include "syscon/sva_settings.h"

// Feeds arbitrary JSON, including bare values that are not objects, to the settings reader and
// frees the result, which may be null.
extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static bool quiet = (event_log_init_quiet(), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char *>(data), size);
  json_t *json = json_loads(text.c_str(), JSON_DECODE_ANY, nullptr);
  if (!json) return 0;
  sva_settings_free(sva_settings_from_json(json));
  json_decref(json);
  return 0;
}
