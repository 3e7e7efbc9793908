// Request and answer texts of the configuration RPC as any client sends
// them: the method check and the masking must take every text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/rpc/rpc_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  rpc_request_is_read_only(text.c_str());
  settings_member_is_secret(text.c_str());
  free(settings_mask_secrets(text.c_str()));
  return 0;
}
