// Tagged entries {u32 tag, u32 length, payload} appended to a byte buffer.
#include "platform/buffer.h"

#include "platform/buffer_internal.h"

#include <limits>

int BufferAppendTagged(buffer *buf, u32 tag, const void *src, size_t n) {
  if (n > std::numeric_limits<u32>::max() - 8) return -1;
  // One growth for header and payload, so a failure appends nothing.
  const u32 header[2] = {tag, static_cast<u32>(n)};
  return buffer_append_after_head(buf, header, sizeof header, src, n) ? 0 : -1;
}

int BufferAppendTaggedInt(buffer *buf, u32 tag, i32 v) {
  return BufferAppendTagged(buf, tag, &v, 4);
}

int BufferAppendTaggedU64(buffer *buf, u32 tag, u64 v) {
  return BufferAppendTagged(buf, tag, &v, 8);
}
