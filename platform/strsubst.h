// In-place text substitution in bounded buffers: pattern replacement,
// NAME=value pair lists and ${NAME} references, %NAME% placeholders.
// A pair list reads "NAME=value|NAME=value|..."; names and values longer
// than 255 characters are cut. Sizes include the terminator.
#pragma once

#include <cstddef>
#include <cwchar>

// Replaces every occurrence of pattern, left to right; inserted text is
// never searched again. Returns the number of replacements; 0 when there is
// none, when one would not fit (earlier ones stay), for an empty pattern and
// for a text not terminated within size.
int StrReplaceAll(char *text, size_t size, const char *pattern, const char *replacement);
int WcsReplaceAll(wchar_t *text, size_t size, const wchar_t *pattern, const wchar_t *replacement);

// Applies each pair in list order, replacing every occurrence of its name by
// its value; values are cut so that the text keeps fitting. Text produced
// by one pair is subject to the later pairs, but a pair does not search the
// values it inserted itself, and a pair with an empty name does nothing.
// 1 when nothing was cut; 0 when something was, when the list is missing or
// when the text is not terminated within size.
int StrReplaceVars(char *text, size_t size, const char *pairs);
int WcsReplaceVars(wchar_t *text, size_t size, const wchar_t *pairs);

// Writes tmpl into out with every "${KEY}" replaced by the value of the pair
// named "${KEY}" (empty when there is none). 1 when it fits in *size; else
// 0 with *size set to the size needed (out is then not terminated). No
// output buffer measures only. 0 and nothing done when tmpl, pairs or size
// is missing.
int StrExpandVars(char *out, const char *tmpl, const char *pairs, size_t *size);
int WcsExpandVars(wchar_t *out, const wchar_t *tmpl, const wchar_t *pairs, size_t *size);

// Upper-cases (toupper/towupper) every %RUN% whose run holds none of
// blank, tab, ';' and ','. Returns text.
char *StrUpperPlaceholders(char *text);
wchar_t *WcsUpperPlaceholders(wchar_t *text);
