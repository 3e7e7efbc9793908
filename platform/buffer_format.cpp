// printf-formatted appends to a byte buffer.
#include "platform/buffer.h"

#include "platform/buffer_internal.h"
#include "platform/qor_vasprintf.h"

#include <cstdarg>
#include <cstdlib>

namespace {

// kText appends the text alone, kTextZ the text and its NUL, and kUtf16Z the converted text with a
// 2-byte terminator.
enum class Form { kText, kTextZ, kUtf16Z };

buffer *append_vformat(buffer *buf, Form form, const char *fmt, va_list ap) {
  char *text = nullptr;
  int len = qor_vasprintf(&text, fmt, ap);
  // Returns before buf is touched, so text that cannot be formatted appends nothing.
  if (len < 0) return nullptr;
  size_t n = static_cast<size_t>(len);
  // For kTextZ the comparison adds 1 to n, so the NUL behind the text is copied too: "two-2" has n
  // = 5 and appends 6 bytes.
  buffer *res = form == Form::kUtf16Z ? buffer_append_as_utf16z(buf, text, n)
                                      : BufferAppend(buf, text, n + (form == Form::kTextZ));
  free(text);
  return res;
}

}  // namespace

buffer *BufferAppendFormat(buffer *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  buffer *res = append_vformat(buf, Form::kText, fmt, ap);
  va_end(ap);
  return res;
}

buffer *BufferAppendFormatZ(buffer *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  buffer *res = append_vformat(buf, Form::kTextZ, fmt, ap);
  va_end(ap);
  return res;
}

buffer *BufferAppendFormatUtf16Z(buffer *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  buffer *res = append_vformat(buf, Form::kUtf16Z, fmt, ap);
  va_end(ap);
  return res;
}
