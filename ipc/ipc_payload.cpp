// Payload building: items appended behind the header, addressed by offsets
// that count from the start of the message.
#include <cstring>

#include "ipc/ipc_message.h"
#include "platform/oom.h"

u32 ipc_payload_add(u32 header_size, buffer *payload, const void *data, size_t length) {
  if (!data || length == 0) return 0;
  const size_t before = BufferLength(payload);
  if (!BufferAppend(payload, data, length)) qor_out_of_memory();
  return header_size + static_cast<u32>(before);
}

u32 ipc_payload_add_string(u32 header_size, buffer *payload, const char *string) {
  if (!string) return 0;
  return ipc_payload_add(header_size, payload, string, strlen(string) + 1);
}

u32 ipc_payload_add_buffer(u32 header_size, buffer *payload, const buffer *source) {
  return ipc_payload_add(header_size, payload, BufferData(source), BufferLength(source));
}
