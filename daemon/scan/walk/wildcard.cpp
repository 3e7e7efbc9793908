// The wildcard family: one matcher over the character width and the
// comparison of each member.
#include "daemon/scan/walk/wildcard.h"

#include <cctype>
#include <cstring>
#include <cwctype>

#include "platform/str.h"

namespace {

// 4 096 bytes of text and the terminator.
constexpr size_t kListCopySize = 4097;

struct Exact {
  bool operator()(char a, char b) const { return a == b; }
};
struct FoldBytes {
  // tolower is undefined for negative values other than EOF, which a signed char above 127 would
  // give, hence the casts.
  bool operator()(char a, char b) const {
    return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
  }
};
struct FoldWide {
  bool operator()(wchar_t a, wchar_t b) const {
    return towlower(static_cast<wint_t>(a)) == towlower(static_cast<wint_t>(b));
  }
};

template <typename C>
bool only_stars(const C *pattern) {
  while (*pattern == C('*')) pattern++;
  return *pattern == 0;
}

// Matches the name's first `length` characters (-1: all of them); with
// backtracking to the last star seen, so the cost stays linear per star.
template <typename C, typename Equal>
bool match(const C *name, i32 length, const C *pattern, Equal equal) {
  // Looks at the first character, not at length: "abc" with length 0 goes on and matches "**",
  // while "" is refused.
  if (!name || !pattern || name[0] == 0 || pattern[0] == 0) return false;
  const C *end = name;
  if (length < 0) {
    while (*end) end++;
  } else {
    while (end - name < length && *end) end++;
  }
  const C *n = name;
  const C *p = pattern;
  const C *star_pattern = nullptr;
  const C *star_name = nullptr;
  for (;;) {
    // Going back to the star would leave even fewer characters for the same pattern, so the answer
    // is final.
    if (n == end) return only_stars(p);
    if (*p == C('*')) {
      while (*p == C('*')) p++;
      if (*p == 0) return true;
      star_pattern = p;
      star_name = n;
      continue;
    }
    if (*p != 0 && (*p == C('?') || equal(*n, *p))) {
      n++;
      p++;
      continue;
    }
    if (!star_pattern) return false;
    // Lets the star take one more character. For "aaab" and "*aab", "aab" fails from index 0 at
    // the third "a", then matches from index 1.
    p = star_pattern;
    n = ++star_name;
  }
}

}  // namespace

bool WildcardMatch(const char *name, const char *pattern) {
  return match(name, -1, pattern, Exact{});
}

bool WildcardMatchN(const char *name, i32 length, const char *pattern) {
  return match(name, length, pattern, Exact{});
}

bool WildcardMatchNoCaseN(const char *name, i32 length, const char *pattern) {
  return match(name, length, pattern, FoldBytes{});
}

bool WildcardMatchNoCaseW(const wchar_t *name, i32 length, const wchar_t *pattern) {
  return match(name, length, pattern, FoldWide{});
}

bool WildcardMatchList(const char *name, const char *list, char separator) {
  if (!name || !list) return false;
  char own_name[kListCopySize];
  char piece[kListCopySize];
  StrCopy(own_name, sizeof own_name, name);
  for (;;) {
    // strchr finds the terminator when asked for '\0', and next + 1 would then lie past the list,
    // so no separator means one piece.
    const char *next = separator ? strchr(list, separator) : nullptr;
    const size_t length = next ? static_cast<size_t>(next - list) : strlen(list);
    // The matcher reads a pattern up to its terminator, so each piece needs its own terminated
    // copy.
    StrCopyN(piece, sizeof piece, list, length);
    if (WildcardMatch(own_name, piece)) return true;
    if (!next) return false;
    list = next + 1;
  }
}
