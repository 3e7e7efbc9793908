// Bounded copying and appending for the three character widths.
#include "platform/str.h"
#include "platform/str_generic.h"

// Sizes count units, terminator included: "abcdef" into size 4 leaves "abc". Size 0 writes
// nothing.
char *StrCopy(char *dst, size_t size, const char *src) { return strg::copy(dst, size, src); }
wchar_t *WcsCopy(wchar_t *dst, size_t size, const wchar_t *src) { return strg::copy(dst, size, src); }
u16 *Utf16Copy(u16 *dst, size_t count, const u16 *src) { return strg::copy(dst, count, src); }

// Here size is the whole buffer, not the room left. When no terminator lies within it, dst stays
// as it is.
char *StrCat(char *dst, size_t size, const char *src) { return strg::cat(dst, size, src); }
wchar_t *WcsCat(wchar_t *dst, size_t size, const wchar_t *src) { return strg::cat(dst, size, src); }
u16 *Utf16Cat(u16 *dst, size_t count, const u16 *src) { return strg::cat(dst, count, src); }

// When src is shorter than n, zeros fill the gap up to n or the end of the buffer, whichever comes
// first.
char *StrCopyN(char *dst, size_t size, const char *src, size_t n) {
  return strg::copy_n(dst, size, src, n);
}
wchar_t *WcsCopyN(wchar_t *dst, size_t size, const wchar_t *src, size_t n) {
  return strg::copy_n(dst, size, src, n);
}

char *StrNCat(char *dst, size_t size, const char *src, size_t n) {
  return strg::n_cat(dst, size, src, n);
}
wchar_t *WcsNCat(wchar_t *dst, size_t size, const wchar_t *src, size_t n) {
  return strg::n_cat(dst, size, src, n);
}

char *StrCopyTo(char *dst, const char *src, size_t size) { return strg::copy(dst, size, src); }
wchar_t *WcsCopyTo(wchar_t *dst, const wchar_t *src, size_t size) { return strg::copy(dst, size, src); }
char *StrCatTo(char *dst, const char *src, size_t size) { return strg::cat(dst, size, src); }
wchar_t *WcsCatTo(wchar_t *dst, const wchar_t *src, size_t size) { return strg::cat(dst, size, src); }

// The room is measured from dst to the end of buf: offset 2 in a buffer of 6 leaves 4 units. A dst
// outside buf gets size 0, so nothing is written.
char *StrCopyWithin(char *buf, size_t buf_size, char *dst, const char *src) {
  return strg::copy_within(buf, buf_size, dst, src);
}
wchar_t *WcsCopyWithin(wchar_t *buf, size_t buf_size, wchar_t *dst, const wchar_t *src) {
  return strg::copy_within(buf, buf_size, dst, src);
}
