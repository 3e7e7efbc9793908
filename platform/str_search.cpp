// Bounded, reverse and case-insensitive searches.
#include <cstring>
#include <cwctype>

#include "platform/str.h"
#include "platform/str_generic.h"

// The terminator is compared before it ends the scan, so searching for 0 in "ab" with n 5 finds
// offset 2, while n 2 finds nothing.
char *StrRChrN(const char *s, size_t n, int ch) {
  return strg::rchr_n(s, n, static_cast<char>(ch));
}
wchar_t *WcsRChrN(const wchar_t *s, size_t n, wchar_t ch) { return strg::rchr_n(s, n, ch); }

// The whole match must lie in the first n units: "bc" in "abcd" is missed with n 2 and found with
// n 3.
char *StrNStr(const char *hay, const char *needle, size_t n) { return strg::n_str(hay, needle, n); }
wchar_t *WcsNStr(const wchar_t *hay, const wchar_t *needle, size_t n) {
  return strg::n_str(hay, needle, n);
}

char *StrIStr(const char *hay, const char *needle) { return strg::i_str(hay, needle); }
char *StrIStrA(const char *hay, const char *needle) { return strg::i_str(hay, needle); }
wchar_t *WcsIStr(const wchar_t *hay, const wchar_t *needle) { return strg::i_str(hay, needle); }

wchar_t *WcsNIStr(const wchar_t *hay, const wchar_t *needle, size_t hay_len, size_t needle_len) {
  if (!hay || !needle) return nullptr;
  // A length of 0 asks for the string to be measured, so it cannot stand for an empty range.
  if (hay_len == 0) hay_len = wcslen(hay);
  if (needle_len == 0) needle_len = wcslen(needle);
  if (needle_len == 0 || needle_len > hay_len) return nullptr;
  wint_t first_lower = towlower(static_cast<wint_t>(needle[0]));
  wint_t first_upper = towupper(static_cast<wint_t>(needle[0]));
  for (size_t i = 0; i + needle_len <= hay_len; ++i) {
    wint_t c = static_cast<wint_t>(hay[i]);
    // Either mapping may agree with the needle's first character; a position is dropped only when
    // both differ.
    if (towlower(c) != first_lower && towupper(c) != first_upper) continue;
    if (wcsncasecmp(hay + i + 1, needle + 1, needle_len - 1) == 0)
      return const_cast<wchar_t *>(hay + i);
  }
  return nullptr;
}

void *MemIStr(const void *buf, size_t len, const char *needle) {
  const char *p = static_cast<const char *>(buf);
  size_t nlen = strlen(needle);
  // Zero bytes in buf do not stop the scan; the bound alone keeps p[i + k] inside buf.
  for (size_t i = 0; i + nlen <= len; ++i) {
    size_t k = 0;
    while (k < nlen && strg::lower(p[i + k]) == strg::lower(needle[k])) ++k;
    if (k == nlen) return const_cast<char *>(p + i);
  }
  return nullptr;
}

void *MemStr(const void *buf, size_t len, const char *needle) {
  return memmem(buf, len, needle, strlen(needle));
}

// The search resumes one unit after each hit, so overlapping matches count: "aa" in "aaa" gives
// offset 1.
char *StrRStr(const char *hay, const char *needle) { return strg::r_str(hay, needle); }
wchar_t *WcsRStr(const wchar_t *hay, const wchar_t *needle) { return strg::r_str(hay, needle); }
