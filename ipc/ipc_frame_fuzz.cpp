// Received bytes cut into frames, every offset word of each frame read
// through the accessors, and each frame through the settings messages'
// unpackers and the error-payload logger.
#include <cstdlib>
#include <cstring>

#include "ipc/ipc_message.h"
#include "ipc/jsonrpc_messages.h"
#include "platform/event_log.h"

namespace {

// A heap copy for the unpackers that free their message.
IpcMessageHeader *copy_of(const IpcMessageHeader *msg) {
  void *copy = malloc(msg->size);
  memcpy(copy, msg, msg->size);
  return static_cast<IpcMessageHeader *>(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static const bool quiet = (event_log_init_quiet(), true);
  (void)quiet;
  buffer *b = BufferNew(0);
  BufferAppend(b, data, size);
  while (IpcMessageHeader *msg = ipc_read_message(b)) {
    for (u32 w = 2; w * 4 + 4 <= msg->size && w < 24; ++w) {
      const u32 offset = ipc_msg_word(msg, w);
      ipc_msg_get_string(msg, offset);
      ListFree(ipc_msg_get_string_list(msg, offset, msg->sender_value & 0xFF));
      BufferFree(ipc_msg_get_buffer(msg, offset));
    }
    const char *json;
    u32 word, cookie;
    u64 status;
    ipc_unpack_jsonrpc_reply(msg, &json);
    ipc_unpack_settings_push(msg, &json, &word);
    ipc_unpack_subscribe_reply(copy_of(msg), &word);
    ipc_unpack_security_status(copy_of(msg), &cookie, &status);
    ipc_msg_release(msg);
  }
  BufferFree(b);
  return 0;
}
