// Fuzzes scan request decoding: arbitrary bytes as a received request
// (its size word the bytes held), then every string, the metadata list and
// the engine-parameter block of an accepted request are read whole, and a
// reply is built from it.
#include <cstdlib>
#include <cstring>

#include "daemon/scan/scan_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size > (1u << 20)) return 0;
  auto *msg = static_cast<IpcMessageHeader *>(malloc(size < 4 ? 4 : size));
  memcpy(msg, data, size);
  // The connection only hands over whole frames of the size they state.
  msg->size = static_cast<u32>(size);
  ScanRequest r;
  if (scan_request_decode(msg, &r)) {
    size_t sum = 0;
    for (const char *s : {r.name, r.path, r.display_name, r.user, r.machine_uuid, r.guest_object})
      if (s) sum += strlen(s);
    if (r.metadata) {
      sum += ParamListSize(r.metadata);
      const void *value = nullptr;
      size_t length = 0;
      if (ParamListGet(r.metadata, PARAM_TAG_OPT1, &value, &length) == 0 && length)
        sum += static_cast<const u8 *>(value)[length - 1];
    }
    for (u32 i = 0; i < r.engine_params_length; ++i) sum += r.engine_params[i];
    scan_object_kind(r.flags, r.path, r.display_name, true);

    ScanReplyFields f{};
    f.cookie = r.cookie;
    f.client_tag = r.client_tag;
    f.information = r.display_name;
    f.modifications = r.engine_params;
    f.modifications_length = r.engine_params_length;
    u32 header[SCAN_REPLY_WORDS];
    buffer *payload = BufferNew(0);
    scan_reply_build(f, header, payload);
    BufferFree(payload);
    volatile size_t keep = sum;
    (void)keep;
  }
  free(msg);
  return 0;
}
