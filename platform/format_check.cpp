// Parses printf formats into the list of argument kinds they read.
#include "platform/format_check.h"

#include <cstring>

#include "platform/types.h"

namespace {

// What va_arg reads for a conversion; conversions reading the same thing
// on this ABI share a kind.
enum Kind : u8 { K_NONE, K_INT, K_INT64, K_DOUBLE, K_LDOUBLE, K_STR, K_WSTR, K_PTR };
enum Length { L_NONE, L_SHORT, L_LONG, L_WIDE_INT, L_LDOUBLE };

constexpr int kMaxArgs = 64;

struct ArgList {
  int count = 0;
  u8 kind[kMaxArgs] = {};
  bool positional = false;
  bool sequential = false;

  // pos 0: the next sequential argument; otherwise a 1-based position.
  bool take(int pos, Kind k) {
    if (pos == 0) {
      if (positional) return false;
      sequential = true;
      pos = count + 1;
    } else {
      if (sequential) return false;
      positional = true;
    }
    if (pos > kMaxArgs) return false;
    u8 &slot = kind[pos - 1];
    if (slot != K_NONE && slot != k) return false;
    slot = k;
    if (pos > count) count = pos;
    return true;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A "<digits>$" argument position at p: returns it and moves p past it;
// otherwise 0 and p unchanged.
int position(const char *&p) {
  const char *q = p;
  int n = 0;
  while (is_digit(*q) && n <= kMaxArgs) n = n * 10 + (*q++ - '0');
  if (q == p || *q != '$' || n == 0) return 0;
  p = q + 1;
  return n;
}

// A width or precision: digits, or '*' with an optional position.
bool field(const char *&p, ArgList &args) {
  if (*p != '*') {
    while (is_digit(*p)) ++p;
    return true;
  }
  ++p;
  return args.take(position(p), K_INT);
}

Length length(const char *&p) {
  switch (*p) {
    case 'h':
      p += p[1] == 'h' ? 2 : 1;
      return L_SHORT;
    case 'l':
      if (p[1] == 'l') {
        p += 2;
        return L_WIDE_INT;
      }
      ++p;
      return L_LONG;
    case 'q': case 'j': case 'z': case 'Z': case 't':
      ++p;
      return L_WIDE_INT;
    case 'L':
      ++p;
      return L_LDOUBLE;
    default:
      return L_NONE;
  }
}

// Kind read by conversion c with length len; K_NONE for none (%m), and
// false when the pair is not an acceptable conversion.
bool conversion(char c, Length len, Kind &kind) {
  switch (c) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      kind = (len == L_NONE || len == L_SHORT) ? K_INT : K_INT64;
      return true;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      kind = len == L_LDOUBLE ? K_LDOUBLE : K_DOUBLE;
      return len == L_NONE || len == L_LONG || len == L_LDOUBLE;
    case 'c':
    case 'C':
      kind = K_INT;  // char and wint_t are both read as int
      return len == L_NONE || (c == 'c' && len == L_LONG);
    case 's':
    case 'S':
      kind = (c == 'S' || len == L_LONG) ? K_WSTR : K_STR;
      return len == L_NONE || (c == 's' && len == L_LONG);
    case 'p':
      kind = K_PTR;
      return len == L_NONE;
    case 'm':
      kind = K_NONE;
      return len == L_NONE;
    default:  // %n writes through its argument; the rest are not conversions
      return false;
  }
}

bool parse(const char *f, ArgList &args) {
  if (!f) return false;
  for (const char *p = strchr(f, '%'); p; p = strchr(p, '%')) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    int pos = position(p);
    while (*p && strchr("-+ #0'I", *p)) ++p;
    if (!field(p, args)) return false;
    if (*p == '.') {
      ++p;
      if (!field(p, args)) return false;
    }
    Length len = length(p);
    Kind kind = K_NONE;
    if (!conversion(*p, len, kind)) return false;
    ++p;
    if (kind != K_NONE && !args.take(pos, kind)) return false;
  }
  for (int i = 0; i < args.count; ++i)
    if (args.kind[i] == K_NONE) return false;  // unread positional argument
  return true;
}

bool compare(const char *format, const char *reference, bool exact) {
  ArgList a, b;
  if (!parse(format, a) || !parse(reference, b)) return false;
  if (exact ? a.count != b.count : a.count > b.count) return false;
  return memcmp(a.kind, b.kind, static_cast<size_t>(a.count)) == 0;
}

}  // namespace

bool format_same_conversions(const char *format, const char *reference) {
  return compare(format, reference, true);
}

bool format_fits_arguments(const char *format, const char *reference) {
  return compare(format, reference, false);
}
