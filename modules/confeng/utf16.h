// UTF-8 and UTF-16 conversions for the companions, which link no platform
// code. Malformed input becomes U+FFFD.
#pragma once

#include <stdint.h>

#include <string>

// Terminated UTF-16 text (none gives "") as UTF-8.
inline std::string utf16_to_utf8(const uint16_t *units) {
  std::string out;
  for (size_t i = 0; units && units[i]; i++) {
    uint32_t c = units[i];
    // A high surrogate counts only with a low one right after it. Looking at the next unit stays
    // within the text: this unit is not zero, so the terminator is at worst the next one.
    if (c >= 0xD800 && c < 0xDC00 && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-8 text as UTF-16 code units (no terminator).
inline std::u16string utf8_to_utf16(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2
                                   : (b & 0xF8) == 0xF0 ? 3 : -1;
    uint32_t c = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
    // A lead byte needs all its continuation bytes before the end: E2 82 alone gives 0 + 2 < 2, so
    // it fails.
    bool ok = extra >= 0 && i + extra < text.size() + (extra ? 0 : 1);
    for (int k = 1; ok && k <= extra; k++) {
      const auto n = static_cast<unsigned char>(text[i + k]);
      ok = (n & 0xC0) == 0x80;
      c = c << 6 | (n & 0x3F);
    }
    // Skips a single byte on failure so that what follows is decoded afresh: E2 82 41 gives U+FFFD
    // twice, then 'A'.
    if (!ok || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
      out += u'\uFFFD';
      i++;
      continue;
    }
    i += static_cast<size_t>(extra) + 1;
    if (c >= 0x10000) {
      // The reverse of the pairing above: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D give
      // 0xD83D and lower bits 0x200 give 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}
