// Small byte and text utilities of the DNS stub resolver: a growable byte
// buffer, in-place white-space trimming and a separator-driven tokenizer.
#pragma once

#include "platform/types.h"

// A growable block. The content is not terminated; callers append a zero
// byte themselves when they want a string.
struct res_buf {
  u8 *data;
  u8 *cursor;  // read position; reset to data whenever the block moves
  u32 length;
  u32 capacity;
};

// A zeroed block of size bytes; -1 (data NULL) when it cannot be allocated.
int res_buf_init(res_buf *b, u32 size);
// Frees the block; length and capacity are left as they are.
void res_buf_free(res_buf *b);
// Moves the content into a zeroed block of n bytes, truncating it (and
// length) when n is below length. -1 leaves the buffer as it was.
int res_buf_resize(res_buf *b, u32 n);
// Appends bytes, doubling the capacity as often as needed. A buffer without
// a block or with capacity 0 refuses (-1); so does growth beyond 32 bits,
// which leaves the buffer as it was.
int res_buf_put_byte(res_buf *b, const u8 *byte);
int res_buf_put(res_buf *b, const void *src, u32 n);

// Removes leading and trailing TAB, SPACE, LF and CR in place; -1 for NULL.
int res_trim(char *s);

// Cuts the first n characters of text into tokens separated by sep (a NUL
// also ends a token), trims each and hands the non-empty ones to cb. A
// negative callback result stops the split with -1. TAB, SPACE, NUL and LF
// are refused as separators.
using res_split_cb = int (*)(int context, const char *token);
int res_split(const char *text, u32 n, char sep, int context, res_split_cb cb);
