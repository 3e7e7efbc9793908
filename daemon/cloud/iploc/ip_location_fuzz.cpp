// Replies come from the network: the reply step must take any text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "daemon/cloud/iploc/ip_location.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 403) return 0;
  char code[16];
  memset(code, 0x55, sizeof code);
  int result = ip_location_read_reply(reinterpret_cast<const char *>(data),
                                      static_cast<u32>(size), code, size ? 1 + data[0] % sizeof code : 8);
  if (result == 0 && !memchr(code, 0, sizeof code)) __builtin_trap();
  return 0;
}
