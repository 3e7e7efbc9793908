// Further forms of the Base64 coder of platform/base64.h: text broken into
// lines, and UTF-16 input to decode.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Base64 with CR LF ending every line of 76 characters (57 input bytes), the
// last line included. Needs 4 * ceil(len / 3) + 2 * ceil(len / 57) + 3
// bytes; otherwise, or with dst NULL, 0 with *out_len = that size. Else 1
// with *out_len = characters + 1. NULL src or out_len -> 0.
int Base64EncodeLines(const void *src, size_t len, char *dst, size_t dst_len, size_t *out_len);

// Base64Decode of UTF-16 text (len SIZE_MAX: up to its NUL unit); a unit
// above 255 refuses the text: 0 with *out_len = 0.
int Base64DecodeUtf16(const u16 *src, size_t len, void *dst, size_t dst_len, size_t *out_len);
