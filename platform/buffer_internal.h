// Growth shared by the buffer's append operations (not for other callers).
// The append is inline: the tagged entries of every scanned object's
// parameters are a few bytes each, which the compiler then copies without a
// call once it sees their sizes.
#pragma once

#include <cstring>

#include "platform/buffer.h"

// Grows the storage for need bytes (the NUL included) by a tenth of need
// (at least 1024 bytes) beyond it; false when memory ran out, buffer
// unchanged.
bool buffer_grow_for(buffer *buf, size_t need);

// Makes room for n more bytes and the NUL; false when memory ran out (or
// the size overflows), buffer unchanged.
inline bool buffer_room_for_append(buffer *buf, size_t n) {
  size_t need = buf->offset + buf->length;
  if (__builtin_add_overflow(need, n, &need) || __builtin_add_overflow(need, 1, &need))
    return false;
  return need <= buf->capacity || buffer_grow_for(buf, need);
}

// Appends the head_n bytes at head, then the n bytes at src (which may lie
// in buf's own storage), after one growth -> buf, or NULL with buf
// unchanged.
inline buffer *buffer_append_after_head(buffer *buf, const void *head, size_t head_n,
                                        const void *src, size_t n) {
  // The source may lie inside this buffer's own storage, which growth moves.
  const char *from = static_cast<const char *>(src);
  const bool inside = buf->data && from >= buf->data && from < buf->data + buf->capacity;
  const size_t inside_at = inside ? static_cast<size_t>(from - buf->data) : 0;
  if (!buffer_room_for_append(buf, head_n + n)) return nullptr;
  if (inside) from = buf->data + inside_at;
  char *end = buf->data + buf->offset + buf->length;
  if (head_n) memcpy(end, head, head_n);
  if (n) memmove(end + head_n, from, n);
  buf->length += head_n + n;
  buf->data[buf->offset + buf->length] = '\0';
  return buf;
}

// Appends the UTF-16LE form of the len-byte text s and a 2-byte terminator.
// A scratch that cannot be allocated appends nothing and still gives buf.
buffer *buffer_append_as_utf16z(buffer *buf, const char *s, size_t len);
