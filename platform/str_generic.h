// Width-independent bodies of the string routines: each Str/Wcs/Utf16
// function is one instantiation, so the three widths cannot drift apart.
// Internal to the string sources; callers include platform/str.h.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace strg {

// The C library's routines for the widths it has (paths go through these on
// every scanned object); a loop for UTF-16.
template <class C>
size_t len(const C *s) {
  if constexpr (std::is_same_v<C, char>) {
    return strlen(s);
  } else if constexpr (std::is_same_v<C, wchar_t>) {
    return wcslen(s);
  } else {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
  }
}

// Length, but never looking at more than max units.
template <class C>
size_t len_max(const C *s, size_t max) {
  if constexpr (std::is_same_v<C, char>) {
    return strnlen(s, max);
  } else if constexpr (std::is_same_v<C, wchar_t>) {
    return wcsnlen(s, max);
  } else {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
  }
}

template <class C>
C *copy(C *dst, size_t size, const C *src) {
  if (size == 0) return dst;
  size_t n = len_max(src, size - 1);
  memmove(dst, src, n * sizeof(C));
  dst[n] = 0;
  return dst;
}

template <class C>
C *cat(C *dst, size_t size, const C *src) {
  size_t used = len_max(dst, size);
  if (used + 1 >= size) return dst;
  copy(dst + used, size - used, src);
  return dst;
}

template <class C>
C *copy_n(C *dst, size_t size, const C *src, size_t n) {
  if (size == 0) return dst;
  size_t m = n < size ? n : size - 1;
  size_t i = 0;
  for (; i < m && src[i]; ++i) dst[i] = src[i];
  for (; i < m; ++i) dst[i] = 0;
  dst[m] = 0;
  return dst;
}

template <class C>
C *n_cat(C *dst, size_t size, const C *src, size_t n) {
  size_t used = len_max(dst, size);
  if (used + 1 >= size || n == 0) return dst;
  size_t m = n < size - used ? n : size - used - 1;
  size_t i = 0;
  for (; i < m && src[i]; ++i) dst[used + i] = src[i];
  dst[used + i] = 0;
  dst[used + m] = 0;
  return dst;
}

template <class C>
C *copy_within(C *buf, size_t buf_size, C *dst, const C *src) {
  bool inside = dst >= buf && dst <= buf + buf_size;
  return copy(dst, inside ? static_cast<size_t>(buf + buf_size - dst) : 0, src);
}

// ASCII folding; every other value passes unchanged.
template <class C>
C lower(C c) {
  return (c >= C('A') && c <= C('Z')) ? C(c + ('a' - 'A')) : c;
}
template <class C>
C upper(C c) {
  return (c >= C('a') && c <= C('z')) ? C(c - ('a' - 'A')) : c;
}

template <class C, class F>
C *map_in_place(C *s, F f) {
  if (!s) return s;
  for (C *p = s; *p; ++p) *p = f(*p);
  return s;
}

// Difference of two folded units taken as V; clamped so that no value pair
// overflows an int.
template <class V, class C>
int diff(C a, C b) {
  long long d = static_cast<long long>(static_cast<V>(a)) - static_cast<long long>(static_cast<V>(b));
  if (d > INT_MAX) return 1;
  if (d < INT_MIN) return -1;
  return static_cast<int>(d);
}

template <class V, class C>
int icmp_n(const C *a, const C *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    C x = lower(a[i]);
    C y = lower(b[i]);
    if (x != y) return diff<V>(x, y);
    if (x == 0) break;
  }
  return 0;
}

template <class C>
C *rchr_n(const C *s, size_t n, C ch) {
  const C *found = nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == ch) found = s + i;
    if (s[i] == 0) break;
  }
  return const_cast<C *>(found);
}

// Exact match of the nlen units of needle at p (p may end earlier).
template <class C>
bool starts_with(const C *p, const C *needle, size_t nlen) {
  for (size_t i = 0; i < nlen; ++i)
    if (p[i] != needle[i]) return false;
  return true;
}

template <class C>
C *n_str(const C *hay, const C *needle, size_t n) {
  size_t nlen = len(needle);
  if (nlen == 0) return const_cast<C *>(hay);
  for (size_t i = 0; i + nlen <= n && hay[i]; ++i)
    if (starts_with(hay + i, needle, nlen)) return const_cast<C *>(hay + i);
  return nullptr;
}

template <class C>
C *find(const C *hay, const C *needle) {
  return n_str(hay, needle, SIZE_MAX);
}

template <class C>
C *i_str(const C *hay, const C *needle) {
  size_t nlen = len(needle);
  if (nlen == 0) return const_cast<C *>(hay);
  for (const C *p = hay; *p; ++p)
    if (icmp_n<C>(p, needle, nlen) == 0) return const_cast<C *>(p);
  return nullptr;
}

template <class C>
C *r_str(const C *hay, const C *needle) {
  if (!hay || !needle || !*needle) return nullptr;
  C *last = nullptr;
  for (C *p = find(hay, needle); p; p = find(p + 1, needle)) last = p;
  return last;
}

template <class C>
bool is_in(C c, const C *set) {
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}

template <class C>
C *tok(C *s, const C *delims, C **save) {
  if (!save || !delims) return nullptr;
  if (!s) s = *save;
  if (!s) return nullptr;
  while (*s && is_in(*s, delims)) ++s;
  if (!*s) {
    *save = s;
    return nullptr;
  }
  C *end = s;
  while (*end && !is_in(*end, delims)) ++end;
  if (*end) {
    *end = 0;
    *save = end + 1;
  } else {
    *save = end;
  }
  return s;
}

}  // namespace strg
