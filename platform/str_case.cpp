// ASCII case changes and case-insensitive comparison, independent of the
// locale (WcsToUpper alone follows the locale).
#include <cwctype>

#include "platform/str.h"
#include "platform/str_generic.h"

int CharToLower(int c) {
  // Only the low byte decides, but the shift is applied to the whole value: 0x141 has low byte
  // 0x41, 'A', and becomes 0x161.
  unsigned low = static_cast<unsigned>(c) & 0xFF;
  return (low >= 'A' && low <= 'Z') ? c + 0x20 : c;
}
int CharToUpper(int c) {
  unsigned low = static_cast<unsigned>(c) & 0xFF;
  return (low >= 'a' && low <= 'z') ? c - 0x20 : c;
}
// Unlike CharToLower, this tests the whole value, so 0x141 comes back unchanged.
wchar_t WcharToLower(wchar_t c) { return strg::lower(c); }
wchar_t WcharToUpper(wchar_t c) { return strg::upper(c); }

char *StrToLower(char *s) { return strg::map_in_place(s, strg::lower<char>); }
char *StrToUpper(char *s) { return strg::map_in_place(s, strg::upper<char>); }
wchar_t *WcsToLower(wchar_t *s) { return strg::map_in_place(s, strg::lower<wchar_t>); }
wchar_t *WcsToUpper(wchar_t *s) {
  return strg::map_in_place(s, [](wchar_t c) { return static_cast<wchar_t>(towupper(c)); });
}

char *StrReplaceChar(char *s, char from, char to) {
  return strg::map_in_place(s, [=](char c) { return c == from ? to : c; });
}
wchar_t *WcsReplaceChar(wchar_t *s, wchar_t from, wchar_t to) {
  return strg::map_in_place(s, [=](wchar_t c) { return c == from ? to : c; });
}

// Bytes are ordered as signed char after folding: 0xE9 counts as -23 and sorts before 'a' (97).
// The result is the difference of the folded units, so "a" against "C" gives 97 - 99 = -2.
int StrICmp(const char *a, const char *b) { return strg::icmp_n<signed char>(a, b, SIZE_MAX); }
int StrNICmp(const char *a, const char *b, size_t n) { return strg::icmp_n<signed char>(a, b, n); }
// Here 0xE9 counts as 233 and sorts after the ASCII letters.
int StrICmpU(const char *a, const char *b) { return strg::icmp_n<unsigned char>(a, b, SIZE_MAX); }
int StrNICmpU(const char *a, const char *b, size_t n) {
  return strg::icmp_n<unsigned char>(a, b, n);
}
int WcsICmp(const wchar_t *a, const wchar_t *b) { return strg::icmp_n<wchar_t>(a, b, SIZE_MAX); }
int WcsNICmp(const wchar_t *a, const wchar_t *b, size_t n) { return strg::icmp_n<wchar_t>(a, b, n); }
int Utf16StrNICmp(const u16 *a, const u16 *b, size_t n) { return strg::icmp_n<i16>(a, b, n); }

int Utf16Cmp(const u16 *a, const u16 *b) {
  for (;; ++a, ++b) {
    // Units compare as i16, so 0x8000 and above sort below all others, the terminator included.
    if (*a != *b) return static_cast<i16>(*a) < static_cast<i16>(*b) ? -1 : 1;
    if (*a == 0) return 0;
  }
}
