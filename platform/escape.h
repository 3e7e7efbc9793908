// Text escapes exchanged with web-style and XML-style peers and files:
// percent coding (with the %uXXXX form for 16-bit characters), XML entities,
// markup stripping, numeric character references, and transliteration of
// accented Latin letters and of the upper half of code page 437 to ASCII.
// Sizes are the destination's capacity in its own units including the
// terminator; outputs are always terminated unless the size is 0.
// A length of SIZE_MAX (or -1) means: up to the text's terminator.
#pragma once

#include <cstddef>
#include <cwchar>

#include "platform/types.h"

// --- percent coding (escape_percent.cpp) ---

// Escapes characters below 0x20 or above 0x7F and '%': up to 0xFF as "%xx"
// of the low byte, larger ones as "%uxxxx" of the low 16 bits (lower-case
// hex). A piece is written only when it fits whole before the terminator;
// the first one that does not ends the output. Result: units written.
size_t WcsPercentEncode(const wchar_t *text, char *buf, size_t size);
size_t WcsPercentEncodeW(const wchar_t *text, wchar_t *buf, size_t count);

// At a '%' with `remaining` units left (the '%' included): 3 for a valid
// %XX, 6 for a valid %uXXXX or %UXXXX (only with allow_u), else 0. The value
// is stored on success only.
int ParsePercentEscape(const char *pos, size_t remaining, u32 *value, int allow_u);
int ParsePercentEscape(const wchar_t *pos, size_t remaining, u32 *value, int allow_u);

// Decodes len bytes. In UTF-8 mode %XX and %uXXXX are code points written
// as UTF-8; in byte mode %XX gives its byte and %u is not an escape. With
// plus set '+' gives a blank. A '%' that starts no valid escape is copied.
// Result: bytes written; *escapes (may be none) counts the decoded escapes.
size_t PercentDecode(const char *text, size_t len, char *buf, size_t size, int utf8, int plus,
                     size_t *escapes);
size_t PercentDecodeUtf8(const char *text, size_t len, char *buf, size_t size, size_t *escapes);
size_t PercentDecodeForm(const char *text, size_t len, char *buf, size_t size);
size_t PercentDecodeBytes(const char *text, size_t len, char *buf, size_t size);
// Each valid %XX or %uXXXX becomes one character; every other byte one
// character of its value as a signed char. Result: characters written.
size_t PercentDecodeWcs(const char *text, size_t len, wchar_t *buf, size_t count);
size_t WcsPercentDecodeW(const wchar_t *text, size_t len, wchar_t *buf, size_t count);

// --- XML entities and markup (escape_xml.cpp) ---

// Decodes &quot; &amp; &gt; &lt; &apos; and numeric references (&#65;,
// &#x41;) to their low byte; everything else is copied. A numeric reference
// with no ';' after it is copied as plain text.
void XmlUnescape(const char *text, char *buf, size_t size);
// The same into wide characters: a numeric reference keeps its full value.
void XmlUnescapeToWcs(const char *text, wchar_t *buf, size_t count);
// & " < > become named entities; CR, LF, the apostrophe and characters of
// 128 or more "&#x%X;". The output ends at the first piece that does not fit.
void WcsXmlEscape(const wchar_t *text, char *buf, size_t size);
// The same for narrow text in the locale's encoding.
void StrXmlEscape(const char *text, char *buf, size_t size);

// Copies the characters outside <...> tags; stray '>' are dropped too.
void StrStripMarkup(const char *text, char *buf, size_t size);
void WcsStripMarkup(const wchar_t *text, wchar_t *buf, size_t count);

// Characters up to 126 as one byte, others as "&#xXXXX;" of the low 16 bits.
void WcsToHexEntities(const wchar_t *text, char *buf, size_t size);
// Bytes WcsToHexEntities needs including the terminator; 0 for no text.
size_t WcsHexEntitySize(const wchar_t *text);

// --- transliteration (translit.cpp) ---

// In place; each returns text.
wchar_t *WcsStripAccents(wchar_t *text);
wchar_t *WcsToLowerLatin(wchar_t *text);
wchar_t *WcsToUpperLatin(wchar_t *text);  // then towupper of the locale
// Copies text and folds every byte of 0x80 or more through code page 437's
// ASCII look-alikes ('?' where nothing fits). Result: the output's length.
size_t StrToAsciiFold(const char *text, char *buf, size_t size);
// Converts to the locale's multibyte form first; size 0 or no buffer: 0.
size_t WcsToAsciiFold(const wchar_t *text, char *buf, size_t size);
