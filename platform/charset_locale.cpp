// Conversions between the locale's multibyte text and wide text through the
// C library. The conversion state lives on the stack and starts in the
// initial state on every call.
#include "platform/charset.h"

#include <cstdlib>

namespace {
constexpr size_t kInvalid = static_cast<size_t>(-1);
}

size_t StrToWcs(const char *s, wchar_t *dst, size_t count) {
  mbstate_t state{};
  const char *in = s;
  if (!dst || count == 0) return mbsrtowcs(nullptr, &in, 0, &state);
  size_t n = mbsrtowcs(dst, &in, count, &state);
  if (n == kInvalid)
    dst[0] = 0;
  else if (n == count)
    dst[count - 1] = 0;
  return n;
}

size_t WcsToStr(const wchar_t *s, char *dst, size_t size) {
  mbstate_t state{};
  const wchar_t *in = s;
  if (!dst || size == 0) return wcsrtombs(nullptr, &in, 0, &state);
  size_t n = wcsrtombs(dst, &in, size, &state);
  if (n == kInvalid)
    dst[0] = 0;
  else if (n == size)
    dst[size - 1] = 0;
  else
    dst[n] = 0;  // stopped before a character that did not fit
  return n;
}

size_t WcsToStrLen(const wchar_t *s) {
  mbstate_t state{};
  const wchar_t *in = s;
  size_t n = wcsrtombs(nullptr, &in, 0, &state);
  return n == kInvalid ? 0 : n;
}

size_t MbsLen(const char *s) {
  mbstate_t state{};
  const char *in = s;
  size_t n = mbsrtowcs(nullptr, &in, 0, &state);
  if (n == kInvalid) abort();
  return n;
}
