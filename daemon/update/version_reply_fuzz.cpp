// Fuzzes the reading of the version service's answer: the first byte picks
// the flags and the reply form, the rest is the document.
#include <cstring>
#include <vector>

#include "daemon/update/version_check.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 1) return 0;
  const u32 flags = data[0] & 0x30;
  const u32 form = data[0] & 1 ? 1156 : 1160;
  std::vector<u8> reply(5256, 0);
  memcpy(reply.data(), &form, sizeof form);
  u32 length = static_cast<u32>(reply.size());
  const int rc = version_reply_read(reinterpret_cast<const char *>(data + 1), size - 1, flags,
                                    reply.data(), &length);
  if (rc == 0 && length > reply.size()) __builtin_trap();
  return 0;
}
