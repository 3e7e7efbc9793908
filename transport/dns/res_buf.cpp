// Growable byte buffer, trimming and tokenizing for the resolver.
#include "transport/dns/res_buf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Collects bytes in a zeroed heap block that grows by doubling, and builds the tokenizer on top of
// it. res_split gathers one token at a time in a work buffer, and res_split_deliver terminates it,
// trims it and passes it to the callback before the buffer is reused.
int res_buf_init(res_buf *b, u32 size) {
  b->data = static_cast<u8 *>(calloc(size ? size : 1, 1));
  b->cursor = b->data;
  b->length = 0;
  b->capacity = size;
  return b->data ? 0 : -1;
}

void res_buf_free(res_buf *b) {
  free(b->data);
  b->data = nullptr;
  b->cursor = nullptr;
}

int res_buf_resize(res_buf *b, u32 n) {
  u8 *block = static_cast<u8 *>(calloc(n ? n : 1, 1));
  if (!block) return -1;
  // Touched only after the allocation succeeded, so a failure leaves the buffer unchanged.
  if (n <= b->length) b->length = n;
  if (b->data && b->length) memcpy(block, b->data, b->length);
  free(b->data);
  b->data = block;
  b->cursor = block;
  b->capacity = n;
  return 0;
}

// Doubles the capacity until n more bytes fit, in one reallocation.
static int res_buf_reserve(res_buf *b, u32 n) {
  // Held in 64 bits so that doubling cannot wrap before the limit check. With capacity 64, length
  // 60 and n = 100 it goes to 128 (68 free), then 256 (196 free).
  u64 capacity = b->capacity;
  while (capacity - b->length < n) capacity *= 2;
  if (capacity > UINT32_MAX) return -1;
  if (capacity == b->capacity) return 0;
  return res_buf_resize(b, static_cast<u32>(capacity));
}

int res_buf_put_byte(res_buf *b, const u8 *byte) { return byte ? res_buf_put(b, byte, 1) : -1; }

int res_buf_put(res_buf *b, const void *src, u32 n) {
  // A capacity of 0 must be refused here, since doubling it would never end.
  if (!b || !b->data || !b->capacity || !src) return -1;
  if (n == 0) return 0;
  if (res_buf_reserve(b, n) < 0) return -1;
  // src must not lie inside the buffer: growing has already freed the old block.
  memcpy(b->data + b->length, src, n);
  b->length += n;
  return 0;
}

static bool res_is_blank(char c) { return c == '\t' || c == ' ' || c == '\n' || c == '\r'; }

int res_trim(char *s) {
  if (!s) return -1;
  const char *start = s;
  while (res_is_blank(*start)) ++start;
  size_t len = strlen(start);
  memmove(s, start, len + 1);
  while (len > 0 && res_is_blank(s[len - 1])) --len;
  s[len] = '\0';
  return 0;
}

// Terminates, trims and delivers the collected token; empties the buffer.
static int res_split_deliver(res_buf *work, int context, res_split_cb cb) {
  const u8 nul = 0;
  if (res_buf_put(work, &nul, 1) < 0) return -1;
  char *token = reinterpret_cast<char *>(work->data);
  res_trim(token);
  // The token lives in the work buffer, so the callback must copy what it wants to keep.
  int rc = (cb && token[0]) ? cb(context, token) : 0;
  work->length = 0;
  work->cursor = work->data;
  work->data[0] = 0;
  return rc < 0 ? -1 : 0;
}

int res_split(const char *text, u32 n, char sep, int context, res_split_cb cb) {
  if (n == 0) return 0;
  if (!text || sep == '\t' || sep == ' ' || sep == '\0' || sep == '\n') return -1;
  res_buf work;
  if (res_buf_init(&work, 64) < 0) return -1;
  bool in_token = false;
  int rc = 0;
  for (u32 i = 0; i < n && rc == 0; ++i) {
    const char c = text[i];
    if (!in_token) {
      if (c == sep) continue;
      rc = res_buf_put(&work, &c, 1);
      in_token = true;
    } else if (c == sep || c == '\0') {
      rc = res_split_deliver(&work, context, cb);
      in_token = false;
    } else {
      rc = res_buf_put(&work, &c, 1);
    }
  }
  // The last token has no separator after it: "a, b" delivers "a" at the comma and "b" here.
  if (rc == 0 && work.length > 0) rc = res_split_deliver(&work, context, cb);
  res_buf_free(&work);
  return rc < 0 ? -1 : 0;
}
