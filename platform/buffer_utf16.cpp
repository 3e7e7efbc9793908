// UTF-16LE text in a byte buffer: converted appends and tagged UTF-16 entries.
#include "platform/buffer.h"

#include "platform/buffer_internal.h"
#include "platform/charset.h"
#include "platform/str.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// s converted into a new array of len+1 units; NULL when memory ran out.
u16 *to_utf16(const char *s, size_t len) {
  auto *units = static_cast<u16 *>(malloc((len + 1) * sizeof(u16)));
  if (units) StrToUtf16(s, units, len + 1);
  return units;
}

buffer *append_as_text(buffer *buf, const u16 *w, bool with_nul) {
  size_t size = Utf16Len(w) * MB_CUR_MAX + 32;
  auto *text = static_cast<char *>(malloc(size));
  if (!text) return nullptr;
  Utf16ToStr(w, text, size);
  buffer *res = BufferAppend(buf, text, strlen(text) + with_nul);
  free(text);
  return res;
}

}  // namespace

buffer *buffer_append_as_utf16z(buffer *buf, const char *s, size_t len) {
  u16 *units = to_utf16(s, len);
  if (!units) return buf;
  buffer *res = BufferAppend(buf, units, (Utf16Len(units) + 1) * sizeof(u16));
  free(units);
  return res;
}

buffer *BufferAppendStringUtf16(buffer *buf, const char *s) {
  return buffer_append_as_utf16z(buf, s, strlen(s));
}

buffer *BufferAppendUtf16(buffer *buf, const u16 *w) {
  return BufferAppend(buf, w, Utf16Len(w) * sizeof(u16));
}

buffer *BufferAppendUtf16AsText(buffer *buf, const u16 *w) { return append_as_text(buf, w, false); }

buffer *BufferAppendUtf16AsTextZ(buffer *buf, const u16 *w) { return append_as_text(buf, w, true); }

int BufferAppendTaggedUtf16(buffer *buf, u32 tag, const u16 *w) {
  return BufferAppendTagged(buf, tag, w, (Utf16Len(w) + 1) * sizeof(u16));
}

int BufferAppendTaggedString(buffer *buf, u32 tag, const char *s) {
  if (!s) return -1;
  const size_t length = strlen(s);
  // Paths and names, appended for every scanned object, fit on the stack.
  u16 local[512];
  u16 *units = length < std::size(local)
                   ? local
                   : static_cast<u16 *>(malloc((length + 1) * sizeof(u16)));
  if (!units) return -1;
  const size_t written = StrToUtf16(s, units, length + 1);
  int res = BufferAppendTagged(buf, tag, units, (written + 1) * sizeof(u16));
  if (units != local) free(units);
  return res;
}
