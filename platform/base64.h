// Base64 of RFC 4648: standard alphabet, '=' padding, no line breaks.
// One coder for the XML store's binary values, HTTP Basic credentials and
// the update client's data sections.
#pragma once

#include <cstddef>

// Writes the text of src's len bytes and a terminator -> 1, *out_len =
// characters + 1. When dst is NULL or dst_len is below 4 * ceil(len / 3) + 2
// -> 0 with *out_len = that size. NULL src or out_len -> 0.
int Base64Encode(const void *src, size_t len, char *dst, size_t dst_len, size_t *out_len);

// Decodes len characters of src (SIZE_MAX: up to its NUL). Blanks (TAB, LF,
// CR, space) are skipped anywhere. The text must be whole groups of four, the
// last one possibly completed by '=' (two after two characters, one after
// three), and nothing but blanks may follow the padding; any other character
// or shape makes the text bad: what decodes is still written, but the result
// is 0. When dst_len cannot hold the decoded bytes -> 0 with *out_len = the
// bytes needed and dst untouched (a size query passes NULL and 0).
// Otherwise *out_len = bytes written, result 1 for good text.
// NULL src or out_len, or NULL dst with dst_len > 0 -> 0.
int Base64Decode(const char *src, size_t len, void *dst, size_t dst_len, size_t *out_len);
