// Bounded formatting into fixed buffers. Sizes are capacities in the
// buffer's own units including the terminator; output is always terminated
// (size 0 writes nothing).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cwchar>

// The formatted length, or size-1 when the output was cut or the formatter
// failed; 0 for size 0.
int StrVFormat(char *buf, size_t size, const char *format, va_list ap);
int StrPrintf(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int WcsVFormat(wchar_t *buf, size_t count, const wchar_t *format, va_list ap);
int WcsPrintf(wchar_t *buf, size_t count, const wchar_t *format, ...);

// value in hexadecimal (base 16) or decimal; 0 when something was written,
// 1 when nothing could be (no buffer, size 0 or 1).
int StrFormatULong(unsigned long value, char *buf, size_t size, int base);
int WcsFormatULong(unsigned long value, wchar_t *buf, size_t count, int base);

// Writes n through the alternative of forms ("one|few|many", bar-separated)
// that n selects: 1 the first, 2..4 the second, any other the third (or the
// last one present). The alternative is a printf format taking n as an int;
// one that is empty or would read anything other than that one int (e.g. a
// broken translation) leaves plain n in decimal.
void StrPluralFormat(const char *forms, int n, char *buf, size_t size);
