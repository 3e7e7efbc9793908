// UTF-8 measuring, checking, decoding and encoding that needs neither the
// locale nor any library, so it behaves the same in every process.
#include "platform/charset.h"

namespace {

constexpr u32 kReplacement = 0xFFFD;

bool is_continuation(u8 byte) { return (byte & 0xC0) == 0x80; }

// Total bytes a lead byte announces in the six-byte scheme, with the mask of
// its value bits; 0 for ASCII and continuation bytes, -1 for 0xFE and 0xFF.
struct Lead {
  int total;
  u8 mask;
};

Lead lead_of(u8 byte) {
  if (byte < 0xC0) return {0, 0};
  if (byte < 0xE0) return {2, 0x1F};
  if (byte < 0xF0) return {3, 0x0F};
  if (byte < 0xF8) return {4, 0x07};
  if (byte < 0xFC) return {5, 0x03};
  if (byte < 0xFE) return {6, 0x01};
  return {-1, 0};
}

}  // namespace

size_t Utf8CharCount(const char *s) {
  if (!s) return 0;
  size_t count = 1;
  for (const u8 *p = reinterpret_cast<const u8 *>(s); *p; ++p)
    if (!is_continuation(*p)) ++count;
  return count;
}

size_t Utf8CodePointSize(u32 code_point) {
  code_point &= 0x7FFFFFFF;
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  if (code_point < 0x10000) return 3;
  if (code_point < 0x200000) return 4;
  if (code_point < 0x4000000) return 5;
  return 6;
}

size_t WcsUtf8Size(const wchar_t *s) {
  size_t size = 1;
  for (; *s; ++s) size += Utf8CodePointSize(static_cast<u32>(*s));
  return size;
}

size_t WcsToUtf8(const wchar_t *s, char *dst, size_t size) {
  if (size == 0) return WcsUtf8Size(s);
  size_t pos = 0;
  for (; *s; ++s) {
    u32 v = static_cast<u32>(*s) & 0xFFFF;
    size_t n = v < 0x80 ? 1 : v < 0x800 ? 2 : 3;
    if (pos + n >= size) {
      dst[pos] = 0;
      return 0;
    }
    if (n == 1) {
      dst[pos++] = static_cast<char>(v);
    } else if (n == 2) {
      dst[pos++] = static_cast<char>(0xC0 | (v >> 6));
      dst[pos++] = static_cast<char>(0x80 | (v & 0x3F));
    } else {
      dst[pos++] = static_cast<char>(0xE0 | (v >> 12));
      dst[pos++] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      dst[pos++] = static_cast<char>(0x80 | (v & 0x3F));
    }
  }
  dst[pos] = 0;
  return pos + 1;
}

int Utf8IsValid(const char *s) {
  const u8 *p = reinterpret_cast<const u8 *>(s);
  if (!*p) return 0;
  while (*p) {
    Lead lead = lead_of(*p);
    if (lead.total < 0) return 0;
    if (lead.total == 0 && is_continuation(*p)) return 0;
    ++p;
    // The terminator is not a continuation byte, so this never reads past it.
    for (int i = 1; i < lead.total; ++i, ++p)
      if (!is_continuation(*p)) return 0;
  }
  return 1;
}

u32 Utf8DecodeChar(const char *s, size_t *length) {
  const u8 *p = reinterpret_cast<const u8 *>(s);
  if (!*p) {
    *length = 0;
    return 0;
  }
  Lead lead = lead_of(*p);
  if (lead.total == 0) {
    *length = 1;
    return *p;
  }
  if (lead.total < 0) {
    *length = 1;
    return kReplacement;
  }
  u32 value = *p & lead.mask;
  for (int i = 1; i < lead.total; ++i) {
    if (!is_continuation(p[i])) {
      *length = 1;
      return kReplacement;
    }
    value = (value << 6) | (p[i] & 0x3F);
  }
  *length = static_cast<size_t>(lead.total);
  return value;
}
