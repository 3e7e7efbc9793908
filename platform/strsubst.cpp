// Substitution routines shared by the narrow and wide forms.
#include "platform/strsubst.h"

#include <cctype>
#include <cstring>
#include <cwctype>

#include "platform/str_generic.h"

namespace {

constexpr size_t kPartMax = 255;  // longest name or value of a pair

template <class C>
struct Marks {
  static constexpr C open[] = {'$', '{', 0};
  static constexpr C close[] = {'}', 0};
  static constexpr C stop[] = {'%', ' ', '\t', ';', ',', 0};
};

// Replaces the plen units at text[at] by the vlen units of value in a text
// of *tlen units; the caller has checked that the result fits.
template <class C>
void splice(C *text, size_t *tlen, size_t at, size_t plen, const C *value, size_t vlen) {
  memmove(text + at + vlen, text + at + plen, (*tlen - at - plen + 1) * sizeof(C));
  memcpy(text + at, value, vlen * sizeof(C));
  *tlen = *tlen - plen + vlen;
}

template <class C>
int replace_all(C *text, size_t size, const C *pattern, const C *replacement) {
  if (!text || !pattern || !replacement || !*pattern) return 0;
  size_t tlen = strg::len_max(text, size);
  if (tlen >= size) return 0;
  size_t plen = strg::len(pattern), rlen = strg::len(replacement);
  int count = 0;
  size_t pos = 0;
  for (C *hit; (hit = strg::find(text + pos, pattern));) {
    size_t at = static_cast<size_t>(hit - text);
    if (tlen - plen + rlen >= size) return 0;
    splice(text, &tlen, at, plen, replacement, rlen);
    ++count;
    pos = at + rlen;
  }
  return count;
}

// Replaces every occurrence of name by value, the value cut to what still
// fits; false when it had to be cut. The search resumes after each inserted
// value, so a value holding the name cannot make it run on.
template <class C>
bool apply_pair(C *text, size_t size, size_t *tlen, const C *name, const C *value) {
  size_t nlen = strg::len(name), vlen = strg::len(value);
  if (nlen == 0) return true;
  bool whole = true;
  size_t pos = 0;
  for (C *hit; (hit = strg::find(text + pos, name));) {
    size_t at = static_cast<size_t>(hit - text);
    size_t rest = *tlen - at - nlen;
    size_t room = size - 1 - at - rest;  // at least nlen: the text fitted before
    size_t take = vlen < room ? vlen : room;
    if (take < vlen) whole = false;
    splice(text, tlen, at, nlen, value, take);
    pos = at + take;
  }
  return whole;
}

// Copies the units [from, to) into part, cut to kPartMax.
template <class C>
void take_part(C (&part)[kPartMax + 1], const C *from, const C *to) {
  strg::copy_n(part, kPartMax + 1, from, static_cast<size_t>(to - from));
}

template <class C>
const C *value_end(const C *p) {
  while (*p && *p != '|') ++p;
  return p;
}

template <class C>
int replace_vars(C *text, size_t size, const C *pairs) {
  if (!text || !pairs) return 0;
  size_t tlen = strg::len_max(text, size);
  if (tlen >= size) return 0;
  int result = 1;
  C name[kPartMax + 1], value[kPartMax + 1];
  for (const C *p = pairs; *p;) {
    const C *eq = p;
    while (*eq && *eq != '=') ++eq;
    if (!*eq) break;
    const C *end = value_end(eq + 1);
    take_part(name, p, eq);
    take_part(value, eq + 1, end);
    if (!apply_pair(text, size, &tlen, name, value)) result = 0;
    p = *end ? end + 1 : end;
  }
  return result;
}

// Output that only grows: pieces are written while the total still fits,
// and the length counts every piece.
template <class C>
struct Output {
  C *out;
  size_t cap;
  size_t n = 0;
  void add(const C *s, size_t k) {
    if (k && n + k <= cap) memcpy(out + n, s, k * sizeof(C));
    n += k;
  }
};

// Value of the pair named key: the text after "key=" at key's first
// occurrence in the list; empty when that occurrence is not followed by '='.
template <class C>
void lookup(const C *pairs, const C *key, const C **value, size_t *vlen) {
  *vlen = 0;
  const C *hit = strg::find(pairs, key);
  if (!hit) return;
  hit += strg::len(key);
  if (*hit != '=') return;
  *value = hit + 1;
  *vlen = static_cast<size_t>(value_end(*value) - *value);
}

template <class C>
int expand_vars(C *out, const C *tmpl, const C *pairs, size_t *size) {
  if (!tmpl || !pairs || !size) return 0;
  Output<C> o{out, out ? *size : 0};
  const C *p = tmpl;
  for (;;) {
    const C *open = strg::find(p, Marks<C>::open);
    if (!open) break;
    const C *close = strg::find(open + 2, Marks<C>::close);
    if (!close) break;
    o.add(p, static_cast<size_t>(open - p));
    C key[kPartMax + 1];
    take_part(key, open, close + 1);
    const C *value = nullptr;
    size_t vlen = 0;
    lookup(pairs, key, &value, &vlen);
    o.add(value, vlen);
    p = close + 1;
  }
  o.add(p, strg::len(p));
  if (o.n < o.cap) {
    out[o.n] = 0;
    return 1;
  }
  *size = o.n + 1;
  return 0;
}

template <class C, class Up>
C *upper_placeholders(C *text, Up up) {
  if (!text) return text;
  for (C *p = text; *p; ++p) {
    if (*p != '%') continue;
    C *q = p + 1;
    while (*q && !strg::is_in(*q, Marks<C>::stop)) ++q;
    if (*q != '%') continue;
    for (C *r = p + 1; r < q; ++r) *r = up(*r);
    p = q;
  }
  return text;
}

}  // namespace

int StrReplaceAll(char *text, size_t size, const char *pattern, const char *replacement) {
  return replace_all(text, size, pattern, replacement);
}
int WcsReplaceAll(wchar_t *text, size_t size, const wchar_t *pattern, const wchar_t *replacement) {
  return replace_all(text, size, pattern, replacement);
}

int StrReplaceVars(char *text, size_t size, const char *pairs) { return replace_vars(text, size, pairs); }
int WcsReplaceVars(wchar_t *text, size_t size, const wchar_t *pairs) {
  return replace_vars(text, size, pairs);
}

int StrExpandVars(char *out, const char *tmpl, const char *pairs, size_t *size) {
  return expand_vars(out, tmpl, pairs, size);
}
int WcsExpandVars(wchar_t *out, const wchar_t *tmpl, const wchar_t *pairs, size_t *size) {
  return expand_vars(out, tmpl, pairs, size);
}

char *StrUpperPlaceholders(char *text) {
  return upper_placeholders(text, [](char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); });
}
wchar_t *WcsUpperPlaceholders(wchar_t *text) {
  return upper_placeholders(text, [](wchar_t c) { return static_cast<wchar_t>(towupper(static_cast<wint_t>(c))); });
}
