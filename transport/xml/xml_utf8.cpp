// UTF-8 of one to three bytes a character (the Basic Multilingual Plane) to
// wide characters.
#include <cstring>

#include "transport/xml/xml_document.h"

namespace {

bool continuation(u8 b) { return (b & 0xC0) == 0x80; }

// The character at in[0..n), *used bytes; false for what is not allowed.
bool next_char(const u8 *in, size_t n, u32 *code, size_t *used) {
  const u8 lead = in[0];
  if (lead < 0x80) {
    *code = lead;
    *used = 1;
    return true;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (n < 2 || !continuation(in[1])) return false;
    *code = (lead & 0x1Fu) << 6 | (in[1] & 0x3Fu);
    *used = 2;
    return true;
  }
  if ((lead & 0xF0) != 0xE0 || n < 3 || !continuation(in[1]) || !continuation(in[2]))
    return false;
  *code = (lead & 0x0Fu) << 12 | (in[1] & 0x3Fu) << 6 | (in[2] & 0x3Fu);
  *used = 3;
  return *code >= 0x800 && (*code < 0xD800 || *code > 0xDFFF);
}

}  // namespace

size_t XML_Utf8ToWide(const char *src, size_t len, wchar_t *dst, size_t count) {
  if (!src) return 0;
  if (len == SIZE_MAX) len = strlen(src);
  const bool measure = !dst || count == 0;
  const u8 *in = reinterpret_cast<const u8 *>(src);
  size_t written = 0;
  for (size_t at = 0; at < len;) {
    u32 code;
    size_t used;
    if (!next_char(in + at, len - at, &code, &used) || (!measure && written + 1 >= count)) {
      if (!measure) dst[0] = 0;
      return 0;
    }
    if (!measure) dst[written] = static_cast<wchar_t>(code);
    ++written;
    at += used;
  }
  if (!measure) dst[written] = 0;
  return written + 1;
}
