// CBuffer appends of UTF-16 text.
#include "platform/cbuffer.h"

#include "platform/charset.h"
#include "platform/str.h"

#include <cstring>

long CBuffer::AppendUtf16String(const char *s) {
  if (!s) return -1;
  // Converted in a scratch block: the data's end need not be 2-byte aligned.
  size_t units = strlen(s) + 1;
  auto *scratch = static_cast<u16 *>(Alloc(units * sizeof(u16)));
  if (!scratch) return -1;
  StrToUtf16(s, scratch, units);
  long at = Append(scratch, (Utf16Len(scratch) + 1) * sizeof(u16));
  Free(scratch);
  return at;
}

long CBuffer::AppendUtf16OrZero(const char *s) {
  long at = AppendUtf16String(s);
  return at < 0 ? 0 : at;
}

long CBuffer::AppendUtf16Z(const u16 *w) { return Append(w, (Utf16Len(w) + 1) * sizeof(u16)); }

int CBuffer::AddTaggedWide(u32 tag, const u16 *w) {
  return AppendTagged(tag, w, (Utf16Len(w) + 1) * sizeof(u16));
}
