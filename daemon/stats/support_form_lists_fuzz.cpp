// The engine's support-form answers as the lists and the upload read them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "daemon/stats/support_form_internal.h"
#include "platform/oom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const u32 mode = data[0] & 1;
  const bool ovr_enabled = data[0] & 2;
  // A copy of exactly the answer's size, so that reads past it are caught.
  const std::vector<u8> answer(data + 1, data + size);
  buffer *body = BufferNew(0);
  if (!body) qor_out_of_memory();
  suppform_list_decode(answer.data(), answer.size(), mode, ovr_enabled, body);
  BufferFree(body);
  char host[256];
  suppform_host_decode(answer.data(), answer.size(), host, sizeof host);
  return 0;
}
