// Bounded string routines for the three character widths the system handles:
// Str (char), Wcs (wchar_t) and Utf16 (u16 code units). A size is always the
// destination's capacity in its own units including the terminator, and
// every routine that writes a string leaves it terminated. Case folding is
// ASCII-only and independent of the locale unless a routine says otherwise.
// Search results point into the searched text (C-style, as strstr does).
#pragma once

#include <cstddef>
#include <cwchar>

#include "platform/types.h"

// --- bounded copying and appending (str_copy.cpp); result: dst ---

// size 0 leaves dst untouched; otherwise at most size-1 units are copied.
char *StrCopy(char *dst, size_t size, const char *src);
wchar_t *WcsCopy(wchar_t *dst, size_t size, const wchar_t *src);
u16 *Utf16Copy(u16 *dst, size_t count, const u16 *src);
// Appends as far as it fits; a dst already holding size-1 units is unchanged.
char *StrCat(char *dst, size_t size, const char *src);
wchar_t *WcsCat(wchar_t *dst, size_t size, const wchar_t *src);
u16 *Utf16Cat(u16 *dst, size_t count, const u16 *src);
// Copies m = min(n, size-1) units, zero-filling after src's end; dst[m] = 0.
char *StrCopyN(char *dst, size_t size, const char *src, size_t n);
wchar_t *WcsCopyN(wchar_t *dst, size_t size, const wchar_t *src, size_t n);
// Appends at most n units of src (and no more than fits).
char *StrNCat(char *dst, size_t size, const char *src, size_t n);
wchar_t *WcsNCat(wchar_t *dst, size_t size, const wchar_t *src, size_t n);

// Argument-order variants of StrCopy/StrCat.
char *StrCopyTo(char *dst, const char *src, size_t size);
wchar_t *WcsCopyTo(wchar_t *dst, const wchar_t *src, size_t size);
char *StrCatTo(char *dst, const char *src, size_t size);
wchar_t *WcsCatTo(wchar_t *dst, const wchar_t *src, size_t size);
// StrCopy to dst with the room left from dst to the end of the buffer
// [buf, buf + buf_size); a dst outside the buffer has no room.
char *StrCopyWithin(char *buf, size_t buf_size, char *dst, const char *src);
wchar_t *WcsCopyWithin(wchar_t *buf, size_t buf_size, wchar_t *dst, const wchar_t *src);

// --- allocation and lengths (str_alloc.cpp) ---
// Results come from malloc and are freed with free; none when memory is
// exhausted (last error: out of memory).

char *StrDup(const char *s);  // none for no string
wchar_t *WcsDup(const wchar_t *s);
u16 *Utf16Dup(const u16 *s);  // s must be a string
// a followed by b; a missing part counts as empty.
char *StrConcatAlloc(const char *a, const char *b);
wchar_t *WcsConcatAlloc(const wchar_t *a, const wchar_t *b);

size_t Utf16Len(const u16 *s);
size_t StrSize(const char *s);    // length + 1; 0 for no string
size_t StrSizeOf(const char *s);  // length + 1; s must be a string

// --- case (str_case.cpp): exactly the 26 ASCII letters change ---

// Only the low 8 bits of c are tested; the letter is flipped by 0x20.
int CharToLower(int c);
int CharToUpper(int c);
wchar_t WcharToLower(wchar_t c);
wchar_t WcharToUpper(wchar_t c);
char *StrToLower(char *s);
char *StrToUpper(char *s);
wchar_t *WcsToLower(wchar_t *s);
// The one locale-aware case change: towupper for every character.
wchar_t *WcsToUpper(wchar_t *s);
char *StrReplaceChar(char *s, char from, char to);
wchar_t *WcsReplaceChar(wchar_t *s, wchar_t from, wchar_t to);

// --- comparison (str_case.cpp) ---
// 0 when equal, else the difference of the first differing folded units;
// bounded forms compare at most n units and give 0 for n = 0.

int StrICmp(const char *a, const char *b);  // units as signed char
int StrNICmp(const char *a, const char *b, size_t n);
int StrICmpU(const char *a, const char *b);  // units as unsigned char
int StrNICmpU(const char *a, const char *b, size_t n);
int WcsICmp(const wchar_t *a, const wchar_t *b);
int WcsNICmp(const wchar_t *a, const wchar_t *b, size_t n);
int Utf16StrNICmp(const u16 *a, const u16 *b, size_t n);  // units as i16
// No folding: -1, 0 or 1 by the first differing units taken as i16.
int Utf16Cmp(const u16 *a, const u16 *b);

// --- searching (str_search.cpp); none when not found ---

// Last ch among the first n units (the terminator matches ch = 0).
char *StrRChrN(const char *s, size_t n, int ch);
wchar_t *WcsRChrN(const wchar_t *s, size_t n, wchar_t ch);
// First needle lying entirely within the first n units of hay.
char *StrNStr(const char *hay, const char *needle, size_t n);
wchar_t *WcsNStr(const wchar_t *hay, const wchar_t *needle, size_t n);
// ASCII case-insensitive; an empty needle gives hay.
char *StrIStr(const char *hay, const char *needle);
char *StrIStrA(const char *hay, const char *needle);
wchar_t *WcsIStr(const wchar_t *hay, const wchar_t *needle);
// Case-insensitive under the locale's case mapping. A length of 0 is
// measured; an empty needle or one longer than hay gives none.
wchar_t *WcsNIStr(const wchar_t *hay, const wchar_t *needle, size_t hay_len,
                  size_t needle_len);
// Searches len bytes that need not be terminated.
void *MemIStr(const void *buf, size_t len, const char *needle);
void *MemStr(const void *buf, size_t len, const char *needle);
// Last occurrence (overlapping ones count); none for a missing hay or a
// missing or empty needle.
char *StrRStr(const char *hay, const char *needle);
wchar_t *WcsRStr(const wchar_t *hay, const wchar_t *needle);

// --- tokenising and parsing (str_tok.cpp) ---

// Reentrant tokeniser: s or none to continue at *save.
char *StrTok(char *s, const char *delims, char **save);
wchar_t *WcsTok(wchar_t *s, const wchar_t *delims, wchar_t **save);
// *out = strtoll(s, base) cut to 32 bits; 0 when s is non-empty and was
// consumed entirely, else 1.
int StrToInt(const char *s, int *out, int base);
