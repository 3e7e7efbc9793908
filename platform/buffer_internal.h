// Growth shared by the buffer's append operations (not for other callers).
#pragma once

#include "platform/buffer.h"

// Makes room for n more bytes and the NUL, growing by a tenth (at least
// 1024 bytes) beyond the need; false when memory ran out, buffer unchanged.
bool buffer_room_for_append(buffer *buf, size_t n);

// Appends the head_n bytes at head, then the n bytes at src (which may lie
// in buf's own storage), after one growth -> buf, or NULL with buf
// unchanged.
buffer *buffer_append_after_head(buffer *buf, const void *head, size_t head_n, const void *src,
                                 size_t n);

// Appends the UTF-16LE form of the len-byte text s and a 2-byte terminator.
// A scratch that cannot be allocated appends nothing and still gives buf.
buffer *buffer_append_as_utf16z(buffer *buf, const char *s, size_t len);
