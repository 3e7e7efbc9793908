// Tagged entries {u32 tag, u32 length, payload} appended to a byte buffer.
#include "platform/buffer.h"

#include "platform/buffer_internal.h"

#include <cstring>
#include <limits>

int BufferAppendTagged(buffer *buf, u32 tag, const void *src, size_t n) {
  if (n > std::numeric_limits<u32>::max() - 8) return -1;
  // A payload inside this buffer's own storage moves with it on growth.
  const char *from = static_cast<const char *>(src);
  const bool inside = buf->data && from >= buf->data && from < buf->data + buf->capacity;
  const size_t inside_at = inside ? static_cast<size_t>(from - buf->data) : 0;
  // One growth for header and payload, so a failure appends nothing.
  if (!buffer_room_for_append(buf, 8 + n)) return -1;
  if (inside) from = buf->data + inside_at;
  const u32 header[2] = {tag, static_cast<u32>(n)};
  char *end = buf->data + buf->offset + buf->length;
  memcpy(end, header, sizeof header);
  if (n) memmove(end + sizeof header, from, n);
  buf->length += sizeof header + n;
  buf->data[buf->offset + buf->length] = '\0';
  return 0;
}

int BufferAppendTaggedInt(buffer *buf, u32 tag, i32 v) {
  return BufferAppendTagged(buf, tag, &v, 4);
}

int BufferAppendTaggedU64(buffer *buf, u32 tag, u64 v) {
  return BufferAppendTagged(buf, tag, &v, 8);
}
