// Code-set conversions through iconv: the general StrConvert, its fixed-pair
// wrappers and UTF-8 to wide text. Each call opens its own descriptor, so
// all of them are safe on any thread.
#include "platform/charset.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/str.h"

namespace {

const iconv_t kNoConversion = reinterpret_cast<iconv_t>(-1);

bool is_empty(const char *name) { return !name || !*name; }

// A code set that cannot be opened is a fault of the platform's set-up,
// not of the input, so it ends the process.
iconv_t open_or_abort(const char *from, const char *to) {
  iconv_t cd = iconv_open(is_empty(to) ? "//TRANSLIT" : to, is_empty(from) ? "" : from);
  if (cd != kNoConversion) return cd;

  // Some iconv builds do not take the empty name for the locale's code set.
  const char *codeset = nl_langinfo(CODESET);
  char translit[64];
  snprintf(translit, sizeof translit, "%s//TRANSLIT", codeset);
  cd = iconv_open(is_empty(to) ? translit : to, is_empty(from) ? codeset : from);
  if (cd == kNoConversion) abort();
  return cd;
}

void close_or_abort(iconv_t cd) {
  if (iconv_close(cd) != 0) abort();
}

// Converts a whole terminated string into count-1 units and terminates it.
template <typename Out>
void convert_terminated(const char *from, const char *to, const void *src, size_t src_bytes,
                        Out *dst, size_t count, size_t skip) {
  if (count == 0) return;
  void *end = StrConvert(from, to, src, src_bytes, dst, (count - 1) * sizeof(Out), skip);
  *static_cast<Out *>(end) = 0;
}

}  // namespace

void *StrConvert(const char *from, const char *to, const void *src, size_t len, void *dst,
                 size_t dst_size, size_t skip) {
  // A zero skip would retry the same invalid unit for ever.
  if (skip == 0) skip = 1;
  iconv_t cd = open_or_abort(from, to);
  char *in = static_cast<char *>(const_cast<void *>(src));
  size_t in_left = len;
  char *out = static_cast<char *>(dst);
  size_t out_left = dst_size;
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || errno == EINVAL) break;
    if (errno != EILSEQ) abort();
    if (in_left <= skip) break;
    in += skip;
    in_left -= skip;
  }
  close_or_abort(cd);
  return out;
}

void StrToUtf16(const char *s, u16 *dst, size_t count) {
  convert_terminated("", "UTF-16LE", s, strlen(s), dst, count, 1);
}

void Utf16ToStr(const u16 *s, char *dst, size_t size) {
  convert_terminated("UTF-16LE", "", s, Utf16Len(s) * 2, dst, size, 2);
}

void WcsToUtf16(const wchar_t *s, u16 *dst, size_t count) {
  convert_terminated("WCHAR_T", "UTF-16LE", s, wcslen(s) * sizeof(wchar_t), dst, count,
                     sizeof(wchar_t));
}

void Utf16ToWcs(const u16 *s, wchar_t *dst, size_t count) {
  convert_terminated("UTF-16LE", "WCHAR_T", s, Utf16Len(s) * 2, dst, count, 2);
}

size_t Utf8ToWcs(const char *s, wchar_t *dst, size_t count) {
  if (!s) return 0;
  if (!dst || count == 0) return Utf8CharCount(s);

  iconv_t cd = iconv_open("UCS-4-INTERNAL", "UTF8");
  if (cd == kNoConversion) cd = open_or_abort("UTF8", "WCHAR_T");
  char *in = const_cast<char *>(s);
  size_t in_left = strlen(s);
  char *out = reinterpret_cast<char *>(dst);
  size_t out_left = (count - 1) * sizeof(wchar_t);
  bool complete = iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1);
  wchar_t *end = reinterpret_cast<wchar_t *>(out);
  *end = 0;
  close_or_abort(cd);
  return complete ? static_cast<size_t>(end - dst) + 1 : 0;
}
