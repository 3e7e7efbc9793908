// Catalogues come from install media: the reader and the verifier must
// handle any bytes, with full checking and with parse_only.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "update/catalogue/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const u8 *payload = nullptr;
  u32 length = 0;
  int n = static_cast<int>(size);
  for (bool parse_only : {false, true}) {
    if (catalogue_verify(data, n, &payload, &length, parse_only) != CATALOGUE_BAD_PACKETS &&
        (payload < data || payload + length > data + size)) {
      __builtin_trap();
    }
  }
  return 0;
}
