// Formatting into newly allocated text, growing the buffer by doubling.
#include "platform/qor_vasprintf.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

#include "platform/lasterr.h"

namespace {
constexpr size_t kFirstSize = 100;
}

int qor_vasprintf(char **out, const char *format, va_list args) {
  char *buf = nullptr;
  for (size_t size = kFirstSize;; size *= 2) {
    char *grown = static_cast<char *>(realloc(buf, size));
    if (!grown) break;
    buf = grown;
    va_list attempt;
    va_copy(attempt, args);
    int length = vsnprintf(buf, size, format, attempt);
    va_end(attempt);
    // A formatter error would never fit however far the buffer grew.
    if (length < 0) break;
    if (static_cast<size_t>(length) + 2 <= size) {
      *out = buf;
      return length;
    }
  }
  qor_lasterr_set(QOR_KIND_ERRNO, errno);
  free(buf);
  return -1;
}

int qor_asprintf(char **out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int length = qor_vasprintf(out, format, args);
  va_end(args);
  return length;
}
