// printf-formatted appends to a byte buffer.
#include "platform/buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

buffer *append_vformat(buffer *buf, bool with_nul, const char *fmt, va_list ap) {
  char *text = nullptr;
  int len = vasprintf(&text, fmt, ap);
  if (len < 0) return nullptr;
  buffer *res = BufferAppend(buf, text, static_cast<size_t>(len) + (with_nul ? 1 : 0));
  free(text);
  return res;
}

}  // namespace

buffer *BufferAppendFormat(buffer *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  buffer *res = append_vformat(buf, false, fmt, ap);
  va_end(ap);
  return res;
}

buffer *BufferAppendFormatZ(buffer *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  buffer *res = append_vformat(buf, true, fmt, ap);
  va_end(ap);
  return res;
}
