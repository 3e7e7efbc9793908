// Storage, growth, appending and removal of the plain byte buffer.
#include "platform/buffer.h"

#include "platform/buffer_internal.h"
#include "platform/heap_policy.h"

#include <cstdlib>
#include <cstring>

namespace {

// Reallocates to exactly size bytes; false leaves the buffer untouched.
bool resize_storage(buffer *buf, size_t size) {
  // The block may move, so pointers obtained earlier from BufferData or BufferEnd are stale after
  // a successful call.
  auto *data = static_cast<char *>(realloc(buf->data, size));
  if (!data) return false;
  buf->data = data;
  buf->capacity = size;
  return true;
}

// Needs storage of at least offset + length + 1 bytes.
void terminate(buffer *buf) { buf->data[buf->offset + buf->length] = '\0'; }

}  // namespace

bool buffer_grow_for(buffer *buf, size_t need) {
  // Slack of a tenth, at least 1024 bytes, spares repeated appends a reallocation each time: a
  // need of 5000 gets 6024, one of 50000 gets 55000. If the sum overflows, the bare need is
  // requested.
  size_t extra = need / 10 < 1024 ? 1024 : need / 10;
  size_t size;
  if (__builtin_add_overflow(need, extra, &size)) size = need;
  return resize_storage(buf, size);
}

buffer *BufferNew(size_t capacity) {
  auto *buf = static_cast<buffer *>(heap_zeroed(sizeof(buffer)));
  if (!buf || capacity == 0) return buf;
  buf->data = static_cast<char *>(malloc(capacity));
  if (!buf->data) {
    free(buf);
    return nullptr;
  }
  buf->capacity = capacity;
  buf->data[0] = '\0';
  return buf;
}

void BufferFree(buffer *buf) {
  if (!buf) return;
  free(buf->data);
  free(buf);
}

// Exchanges only the records, so each storage block changes owner without its bytes being copied.
int BufferSwap(buffer *a, buffer *b) {
  if (!a || !b) return 1;
  buffer tmp = *a;
  *a = *b;
  *b = tmp;
  return 0;
}

void BufferSetEof(buffer *buf) { buf->eof = 1; }

int BufferIsEof(const buffer *buf) { return buf->eof; }

// Keeps the storage and its capacity for reuse.
buffer *BufferClear(buffer *buf) {
  buf->length = 0;
  buf->offset = 0;
  buf->eof = 0;
  if (buf->data) buf->data[0] = '\0';
  return buf;
}

buffer *BufferTruncate(buffer *buf, size_t n) {
  if (n < buf->length) {
    buf->length = n;
    terminate(buf);
  }
  return buf;
}

size_t BufferLength(const buffer *buf) { return buf->length; }

int BufferIsEmpty(const buffer *buf) { return buf->length == 0; }

char *BufferData(const buffer *buf) { return buf->data ? buf->data + buf->offset : nullptr; }

char *BufferEnd(const buffer *buf) {
  return buf->data ? buf->data + buf->offset + buf->length : nullptr;
}

size_t BufferSpare(const buffer *buf) {
  if (!buf->data) return 0;
  // The consumed prefix does not count as spare, and the 1 is the NUL's place: capacity 10, offset
  // 2 and length 3 leave 4.
  return buf->capacity - buf->offset - buf->length - 1;
}

char *BufferCStr(buffer *buf) {
  if (!buf->data) {
    buf->data = static_cast<char *>(calloc(1, 1));
    if (!buf->data) return nullptr;
    buf->capacity = 1;
  }
  return buf->data + buf->offset;
}

int BufferReserve(buffer *buf, size_t n) {
  size_t need = buf->offset + buf->length;
  // Each addition is checked, so a huge n fails instead of wrapping to a small size.
  if (__builtin_add_overflow(need, n, &need) || __builtin_add_overflow(need, 1, &need))
    return -1;
  if (need <= buf->capacity) return 0;
  bool had_storage = buf->data != nullptr;
  if (!resize_storage(buf, need)) return -1;
  // Fresh storage has no NUL yet; realloc carries an existing one over with the data.
  if (!had_storage) terminate(buf);
  return 0;
}

int BufferAdjustLength(buffer *buf, ssize_t delta) {
  if (!buf->data) return -1;
  if (delta > 0 && static_cast<size_t>(delta) > BufferSpare(buf)) return -1;
  // Unsigned negation keeps the most negative delta well defined.
  if (delta < 0 && 0 - static_cast<size_t>(delta) > buf->length) return -1;
  // The unsigned sum wraps, so a negative delta subtracts: length 10 with delta -3 gives 7.
  buf->length += static_cast<size_t>(delta);
  terminate(buf);
  return 0;
}

int BufferGrow(buffer *buf, size_t n) {
  if (BufferReserve(buf, n) != 0) return -1;
  return BufferAdjustLength(buf, static_cast<ssize_t>(n));
}

buffer *BufferAppend(buffer *buf, const void *src, size_t n) {
  // Returning early lets src be null when n is 0, as when BufferAppendBuffer passes an empty
  // source without storage.
  if (n == 0) return buf;
  return buffer_append_after_head(buf, nullptr, 0, src, n);
}

buffer *BufferAppendString(buffer *buf, const char *s) { return BufferAppend(buf, s, strlen(s)); }

buffer *BufferAppendStringZ(buffer *buf, const char *s) {
  return BufferAppend(buf, s, strlen(s) + 1);
}

buffer *BufferAppendBuffer(buffer *buf, const buffer *src) {
  return BufferAppend(buf, BufferData(src), src->length);
}

buffer *BufferRemove(buffer *buf, size_t pos, size_t count, size_t threshold) {
  if (buf->length == 0 || pos >= buf->length) return buf;
  // Compares with the bytes left after pos, because pos + count could overflow.
  if (count > buf->length - pos) count = buf->length - pos;
  if (count == buf->length) {
    buf->length = 0;
    terminate(buf);
    return buf;
  }
  char *data = buf->data + buf->offset;
  if (pos > 0) {
    // Tail and its NUL move down over the removed bytes.
    memmove(data + pos, data + pos + count, buf->length - pos - count + 1);
    buf->length -= count;
    return buf;
  }
  buf->length -= count;
  buf->offset += count;
  // Many small consumes share one move this way: with threshold 512000, an offset of 512000 stays
  // and 512001 triggers it.
  if (buf->offset > threshold) {
    // The ranges may overlap, hence memmove; the extra byte carries the NUL along.
    memmove(buf->data, buf->data + buf->offset, buf->length + 1);
    buf->offset = 0;
  }
  return buf;
}

buffer *BufferConsume(buffer *buf, size_t count, size_t threshold) {
  return BufferRemove(buf, 0, count, threshold);
}

int BufferConsumeLineEnd(buffer *buf) {
  // The compaction threshold the socket readers use for the same buffers.
  const size_t threshold = 512000;
  const char *data = BufferData(buf);
  // The length is tested first, since data is null without storage.
  if (buf->length >= 1 && data[0] == '\n') {
    BufferConsume(buf, 1, threshold);
    return 1;
  }
  // A lone "\r" gives 0 and stays in the buffer, so the pair can still match once "\n" has been
  // appended.
  if (buf->length >= 2 && data[0] == '\r' && data[1] == '\n') {
    BufferConsume(buf, 2, threshold);
    return 2;
  }
  return 0;
}
