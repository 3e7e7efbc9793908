// Feeds arbitrary texts to the date grammar and the base64 decoder.
#include <cstdint>
#include <string>

#include "daemon/mgmt/plist/plist_base64.h"
#include "daemon/mgmt/plist/plist_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  plist_date_text(iso8601_to_time(text));
  base64_decode_string(text);
  return 0;
}
