// Conversions between the three text forms the system handles: narrow text in
// the locale's encoding, wide wchar_t text (32-bit code points) and UTF-16LE
// code units. Sizes are capacities in the destination's own units including
// the terminator.
#pragma once

#include <cstddef>
#include <cwchar>

#include "platform/types.h"

// --- iconv-based conversions (charset_iconv.cpp) ---

// Converts len bytes at src from one code set to another into dst_size bytes
// at dst and returns the position just after the last byte written; no
// terminator is written. An empty (or absent) `from` is the locale's code
// set, an empty `to` the locale's code set with transliteration. Invalid
// input is skipped `skip` bytes at a time; output that does not fit is cut at
// a character boundary. A code set that cannot be opened aborts the process.
void *StrConvert(const char *from, const char *to, const void *src, size_t len, void *dst,
                 size_t dst_size, size_t skip);

// Fixed-pair wrappers: at most capacity-1 units of output and a terminator;
// capacity 0 does nothing. Narrow text is in the locale's code set;
// Utf16ToStr transliterates what the locale cannot represent. StrToUtf16
// returns the units written before the terminator.
size_t StrToUtf16(const char *s, u16 *dst, size_t count);
void Utf16ToStr(const u16 *s, char *dst, size_t size);
void WcsToUtf16(const wchar_t *s, u16 *dst, size_t count);
void Utf16ToWcs(const u16 *s, wchar_t *dst, size_t count);

// UTF-8 to wide: no string gives 0; no buffer or count 0 gives the number of
// characters plus one; otherwise the characters written including the
// terminator, or 0 on invalid or truncated input or output that does not fit
// (dst is then terminated after what was converted).
size_t Utf8ToWcs(const char *s, wchar_t *dst, size_t count);

// --- conversions through the locale's multibyte functions (charset_locale.cpp) ---

// mbsrtowcs into at most count characters, always terminated when count > 0;
// invalid input empties dst. No buffer or count 0 only measures. Returns the
// standard function's result ((size_t)-1 on invalid input).
size_t StrToWcs(const char *s, wchar_t *dst, size_t count);
// wcsrtombs into at most size bytes, cut and terminated when it does not fit;
// invalid input empties dst. No buffer or size 0 only measures.
size_t WcsToStr(const wchar_t *s, char *dst, size_t size);
// Bytes the multibyte form of s needs without terminator; 0 on invalid input.
size_t WcsToStrLen(const wchar_t *s);
// Wide characters s converts to; an invalid sequence aborts the process.
size_t MbsLen(const char *s);

// --- UTF-8 routines without locale or library (charset_utf8.cpp) ---

// Characters plus one (non-continuation bytes + 1); 0 for no string.
size_t Utf8CharCount(const char *s);
// Bytes of the code point in the six-byte UTF-8 scheme; bit 31 is ignored.
size_t Utf8CodePointSize(u32 code_point);
// 1 + the six-byte-scheme size of every character of s.
size_t WcsUtf8Size(const wchar_t *s);
// Encodes the low 16 bits of every character in one to three bytes. size 0
// returns WcsUtf8Size(s); otherwise the bytes written including the
// terminator, or 0 when the text did not fit (dst holds what fitted).
size_t WcsToUtf8(const wchar_t *s, char *dst, size_t size);
// 1 when every lead byte has the continuation bytes it announces; 0 for a
// stray continuation byte, 0xFE, 0xFF, a missing continuation byte and the
// empty string. Overlong forms and surrogates are not checked.
int Utf8IsValid(const char *s);
// Decodes the first character of s and stores its byte length in *length:
// 0 and length 0 for the empty string; ASCII and stray continuation bytes
// stand for themselves; an invalid lead byte or a missing continuation byte
// gives U+FFFD with length 1.
u32 Utf8DecodeChar(const char *s, size_t *length);

// --- file names as text (charset_name.cpp) ---

// A file name as a text that names exactly that file, whatever its bytes:
// valid UTF-8 stays as it is; every byte outside a well-formed UTF-8
// character and every control character (below 0x20, and 0x7F) becomes
// "\x" and two lower-case hex digits, and so does a backslash that begins
// what would read as such an escape ("\x5c"). Reading back: "\x" with two
// hex digits is that byte, any other character itself.
// A new heap text; NULL for no name or without memory.
char *NameToText(const char *name);
