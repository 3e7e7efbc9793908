// File names as text: the names of files whose bytes are not all valid
// UTF-8 keep every byte through the UTF-16 and line-based forms that show
// and report them.
#include <cstdlib>
#include <cstring>

#include "platform/charset.h"

namespace {

bool is_continuation(u8 byte) { return (byte & 0xC0) == 0x80; }

// Bytes of the well-formed UTF-8 character at s (shortest form, no
// surrogate, at most U+10FFFF), 0 when none starts there.
size_t valid_char_length(const u8 *s) {
  const u8 lead = s[0];
  if (lead < 0x80) return 1;
  size_t total;
  u8 low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    total = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    total = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    total = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < total; i++)
    if (!is_continuation(s[i])) return 0;
  return total;
}

bool is_control(u8 byte) { return byte < 0x20 || byte == 0x7F; }

// Bytes of the character at s as it stays in the text, 0 for a byte that
// is escaped.
size_t kept_length(const u8 *s) { return is_control(s[0]) ? 0 : valid_char_length(s); }

bool is_hex_digit(u8 c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the text at s ("\\" first) would read as an escape.
bool reads_as_escape(const u8 *s) {
  return s[1] == 'x' && is_hex_digit(s[2]) && is_hex_digit(s[3]);
}

}  // namespace

char *NameToText(const char *name) {
  if (!name) return nullptr;
  const auto *s = reinterpret_cast<const u8 *>(name);
  const size_t length = strlen(name);
  // At worst every byte becomes four characters.
  auto *text = static_cast<char *>(malloc(4 * length + 1));
  if (!text) return nullptr;
  static const char kHex[] = "0123456789abcdef";
  char *out = text;
  for (size_t at = 0; at < length;) {
    const size_t kept = kept_length(s + at);
    if (kept == 0) {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = kHex[s[at] >> 4];
      *out++ = kHex[s[at] & 0xF];
      at++;
      continue;
    }
    if (s[at] == '\\' && reads_as_escape(s + at)) {
      memcpy(out, "\\x5c", 4);
      out += 4;
      at++;
      continue;
    }
    memcpy(out, s + at, kept);
    out += kept;
    at += kept;
  }
  *out = '\0';
  return text;
}
