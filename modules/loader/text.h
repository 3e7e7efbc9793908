// UTF-16 text helpers of the loader image, which has no C library.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Units before the terminator.
size_t text_length(const uint16_t *text);
// Copies text with its terminator into out (capacity units) -> 1, or 0 when
// it does not fit (out is then left empty).
int text_copy(uint16_t *out, size_t capacity, const uint16_t *text);
// Appends the ASCII name to out (capacity units, terminated) -> 1, or 0 when
// it does not fit.
int text_append_ascii(uint16_t *out, size_t capacity, const char *name);
