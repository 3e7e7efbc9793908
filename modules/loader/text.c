// UTF-16 length, copy and ASCII append.
#include "modules/loader/text.h"

// Counts, copies and appends zero-terminated UTF-16 text, checking that the result fits before any
// of it is written.
size_t text_length(const uint16_t *text) {
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

int text_copy(uint16_t *out, size_t capacity, const uint16_t *text) {
  size_t n = text_length(text);
  if (n >= capacity) {
    out[0] = 0;
    return 0;
  }
  for (size_t i = 0; i <= n; i++) out[i] = text[i];
  return 1;
}

int text_append_ascii(uint16_t *out, size_t capacity, const char *name) {
  size_t at = text_length(out);
  size_t n = 0;
  while (name[n]) n++;
  // The terminator needs a unit too: 3 + 4 units fit a capacity of 8, not 7.
  if (at + n >= capacity) return 0;
  for (size_t i = 0; i <= n; i++) out[at + i] = (uint8_t)name[i];
  return 1;
}
