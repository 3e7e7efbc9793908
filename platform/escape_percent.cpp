// Percent encoding and decoding, with the %uXXXX form for 16-bit characters.
#include <cstdint>
#include <cstring>

#include "platform/escape.h"
#include "platform/escape_internal.h"

namespace {

// Lower-case escape of c into piece: 3 or 6 units; or 1 for a plain unit.
size_t encode_piece(wchar_t c, char piece[6]) {
  // The percent sign must be escaped, or a decoder would take it for the start of an escape. A
  // negative c, possible where wchar_t is signed, fails this test but passes the one against 0xFF,
  // so it gets the two-digit form: -2 gives %fe.
  if (c >= 0x20 && c <= 0x7F && c != L'%') {
    piece[0] = static_cast<char>(c);
    return 1;
  }
  u32 v = static_cast<u32>(c);
  piece[0] = '%';
  if (c <= 0xFF) {
    piece[1] = kEscapeHexDigits[(v >> 4) & 0xF];
    piece[2] = kEscapeHexDigits[v & 0xF];
    return 3;
  }
  piece[1] = 'u';
  // Shifts of 12, 8, 4 and 0 take the digits from the top: 0x263A gives 263a, while 0x1F600 loses
  // its upper bits and gives f600.
  for (int i = 0; i < 4; ++i) piece[2 + i] = kEscapeHexDigits[(v >> (12 - 4 * i)) & 0xF];
  return 6;
}

template <typename Out>
size_t percent_encode(const wchar_t *text, Out *buf, size_t size) {
  if (!buf || size == 0) return 0;
  size_t n = 0;
  for (const wchar_t *p = text; p && *p; ++p) {
    char piece[6];
    size_t len = encode_piece(*p, piece);
    // n never exceeds size - 1, so the subtraction cannot wrap. With size 5 and the text abc%d, n
    // is 3, one unit is left and %25 needs three, so the output ends as abc.
    if (len > size - 1 - n) break;
    for (size_t i = 0; i < len; ++i) buf[n++] = static_cast<Out>(piece[i]);
  }
  buf[n] = 0;
  return n;
}

int hex_value(long c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The value is stored after all digits have passed, so a bad digit leaves the caller's variable
// alone. Callers ask for two or four digits, which fit in 32 bits.
template <typename C>
bool read_hex(const C *digits, int count, u32 *value) {
  u32 v = 0;
  for (int i = 0; i < count; ++i) {
    int d = hex_value(static_cast<long>(digits[i]));
    if (d < 0) return false;
    v = v << 4 | static_cast<u32>(d);
  }
  *value = v;
  return true;
}

template <typename C>
int parse_escape(const C *pos, size_t remaining, u32 *value, int allow_u) {
  // The length is tested before pos is read, so an escape cut off by the end of the text is not
  // read past that end.
  if (!pos || !value || remaining < 3 || pos[0] != '%') return 0;
  // The letter u is no hex digit, so a failed %u form need not be tried again as %XX: %u26x3 gives
  // 0.
  if (allow_u && (pos[1] == 'u' || pos[1] == 'U')) {
    if (remaining >= 6 && read_hex(pos + 2, 4, value)) return 6;
    return 0;
  }
  return read_hex(pos + 1, 2, value) ? 3 : 0;
}

// One to three bytes of the UTF-8 form of a 16-bit value.
size_t utf8_of(u32 v, char out[3]) {
  if (v < 0x80) {
    out[0] = static_cast<char>(v);
    return 1;
  }
  if (v < 0x800) {
    out[0] = static_cast<char>(0xC0 | v >> 6);
    out[1] = static_cast<char>(0x80 | (v & 0x3F));
    return 2;
  }
  // 0x263A becomes E2 98 BA. Values come from at most four hex digits, so three bytes are enough.
  out[0] = static_cast<char>(0xE0 | v >> 12);
  out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (v & 0x3F));
  return 3;
}

// Going through signed char gives the same result whether plain char is signed or not: the byte
// 0xE9 becomes -23.
wchar_t widen(char c) { return static_cast<wchar_t>(static_cast<signed char>(c)); }
wchar_t widen(wchar_t c) { return c; }

size_t measure(const char *text, size_t len) {
  if (!text) return 0;
  return len == SIZE_MAX ? strlen(text) : len;
}
size_t measure(const wchar_t *text, size_t len) {
  if (!text) return 0;
  return len == SIZE_MAX ? wcslen(text) : len;
}

template <typename C>
size_t decode_to_wcs(const C *text, size_t len, wchar_t *buf, size_t count) {
  if (!buf || count == 0) return 0;
  len = measure(text, len);
  size_t n = 0;
  size_t i = 0;
  while (n < count - 1 && i < len) {
    u32 value;
    int used = text[i] == '%' ? parse_escape(text + i, len - i, &value, 1) : 0;
    if (used) {
      buf[n++] = static_cast<wchar_t>(value);
      i += static_cast<size_t>(used);
    } else {
      buf[n++] = widen(text[i++]);
    }
  }
  buf[n] = 0;
  return n;
}

}  // namespace

size_t WcsPercentEncode(const wchar_t *text, char *buf, size_t size) {
  return percent_encode(text, buf, size);
}

size_t WcsPercentEncodeW(const wchar_t *text, wchar_t *buf, size_t count) {
  return percent_encode(text, buf, count);
}

int ParsePercentEscape(const char *pos, size_t remaining, u32 *value, int allow_u) {
  return parse_escape(pos, remaining, value, allow_u);
}

int ParsePercentEscape(const wchar_t *pos, size_t remaining, u32 *value, int allow_u) {
  return parse_escape(pos, remaining, value, allow_u);
}

size_t PercentDecode(const char *text, size_t len, char *buf, size_t size, int utf8, int plus,
                     size_t *escapes) {
  // With no room nothing is touched, not even the escape count.
  if (!buf || size == 0) return 0;
  if (escapes) *escapes = 0;
  len = measure(text, len);
  size_t n = 0;
  size_t i = 0;
  // One byte stays free for the terminator. Decoding never lengthens the text, as %XX gives at
  // most two bytes and %uXXXX at most three, so a buffer of len + 1 bytes holds the whole result.
  while (n < size - 1 && i < len) {
    char c = text[i];
    u32 value;
    int used = c == '%' ? ParsePercentEscape(text + i, len - i, &value, utf8) : 0;
    if (used) {
      if (utf8) {
        char bytes[3];
        size_t k = utf8_of(value, bytes);
        // Leaving before the count and the step below means that escapes counts only what was
        // written.
        if (k > size - 1 - n) break;
        memcpy(buf + n, bytes, k);
        n += k;
      } else {
        // %00 writes a zero byte, in UTF-8 mode too, so the returned length and not strlen tells
        // where the output ends.
        buf[n++] = static_cast<char>(value & 0xFF);
      }
      if (escapes) ++*escapes;
      i += static_cast<size_t>(used);
      continue;
    }
    // Just a literal plus becomes a blank; %2B is decoded above and stays a plus.
    buf[n++] = plus && c == '+' ? ' ' : c;
    ++i;
  }
  buf[n] = '\0';
  return n;
}

size_t PercentDecodeUtf8(const char *text, size_t len, char *buf, size_t size, size_t *escapes) {
  return PercentDecode(text, len, buf, size, 1, 0, escapes);
}

size_t PercentDecodeForm(const char *text, size_t len, char *buf, size_t size) {
  return PercentDecode(text, len, buf, size, 0, 1, nullptr);
}

size_t PercentDecodeBytes(const char *text, size_t len, char *buf, size_t size) {
  return PercentDecode(text, len, buf, size, 0, 0, nullptr);
}

size_t PercentDecodeWcs(const char *text, size_t len, wchar_t *buf, size_t count) {
  return decode_to_wcs(text, len, buf, count);
}

size_t WcsPercentDecodeW(const wchar_t *text, size_t len, wchar_t *buf, size_t count) {
  return decode_to_wcs(text, len, buf, count);
}
