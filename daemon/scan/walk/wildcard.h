// Matching of names against patterns where "*" stands for any run of
// characters and "?" for any one character; the whole name must match.
// The walk uses the list form for its exclude masks.
#pragma once

#include <cwchar>

#include "platform/types.h"

// A none or empty name or pattern never matches. A length other than -1
// ends the name after that many characters (or at its terminator, when
// that comes first); a length of 0 matches only a pattern of stars.
bool WildcardMatch(const char *name, const char *pattern);
bool WildcardMatchN(const char *name, i32 length, const char *pattern);
// Bytes compared after tolower.
bool WildcardMatchNoCaseN(const char *name, i32 length, const char *pattern);
// Wide characters compared after towlower; length in characters.
bool WildcardMatchNoCaseW(const wchar_t *name, i32 length, const wchar_t *pattern);
// True when name matches one of the patterns of list, separated by
// separator. Name and each pattern are cut to 4 096 bytes; an empty piece
// never matches.
bool WildcardMatchList(const char *name, const char *list, char separator);
