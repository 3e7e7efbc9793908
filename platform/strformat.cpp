// Bounded printf-style formatting for narrow and wide buffers.
#include "platform/strformat.h"

#include <cstdio>

namespace {

// The formatted length, or size-1 with the last unit terminated when the
// formatter failed or the output was cut (vswprintf reports that as a
// failure, vsnprintf by a length of size or more).
template <class C, class F>
int bounded(F vformat, C *buf, size_t size, const C *format, va_list ap) {
  if (!buf || size == 0) return 0;
  int n = vformat(buf, size, format, ap);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[size - 1] = 0;
    return static_cast<int>(size - 1);
  }
  return n;
}

}  // namespace

int StrVFormat(char *buf, size_t size, const char *format, va_list ap) {
  return bounded(vsnprintf, buf, size, format, ap);
}

int StrPrintf(char *buf, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = StrVFormat(buf, size, format, ap);
  va_end(ap);
  return n;
}

int WcsVFormat(wchar_t *buf, size_t count, const wchar_t *format, va_list ap) {
  return bounded(vswprintf, buf, count, format, ap);
}

int WcsPrintf(wchar_t *buf, size_t count, const wchar_t *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = WcsVFormat(buf, count, format, ap);
  va_end(ap);
  return n;
}

int StrFormatULong(unsigned long value, char *buf, size_t size, int base) {
  return StrPrintf(buf, size, base == 16 ? "%lx" : "%lu", value) > 0 ? 0 : 1;
}

int WcsFormatULong(unsigned long value, wchar_t *buf, size_t count, int base) {
  return WcsPrintf(buf, count, base == 16 ? L"%lx" : L"%lu", value) > 0 ? 0 : 1;
}
