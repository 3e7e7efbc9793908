// Formatting into newly allocated text.
#pragma once

#include <cstdarg>

// Formats into a heap buffer stored in *out (freed by the caller with free)
// and returns the text's length. On a formatter error or when memory runs
// out: -1, *out untouched and the errno last error set.
int qor_vasprintf(char **out, const char *format, va_list args);
int qor_asprintf(char **out, const char *format, ...) __attribute__((format(printf, 2, 3)));
