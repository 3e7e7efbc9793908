/*
 * Checks the bounded copy and append routines in three character widths, then the allocating ones.
 * A single table of narrow-text cases is widened to the unit type under test, and a per-width
 * dispatcher turns each case's operation into a call. Cases run on a fresh prefilled buffer that
 * is compared whole, so a write outside the expected units shows up as well as a wrong result.
 * Operations that the dispatcher does not offer for a width return null and are skipped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/str.h"

using namespace std::string_literals;

namespace {

// A new value needs a case in the dispatcher of each width that supports it; otherwise the call
// yields null and the table rows using it are skipped.
enum Op { COPY, CAT, COPY_N, N_CAT, COPY_TO, CAT_TO, COPY_WITHIN };

// One call on a 16-unit buffer pre-filled with 'X'. `before` (when given)
// is written there first with its terminator; `after` is what the whole
// buffer must hold afterwards, 'X' standing for every unit not listed.
struct CopyCase {
  const char *what;
  Op op;
  const char *before;
  size_t size;
  const char *src;
  size_t n;           // COPY_N / N_CAT count; COPY_WITHIN offset of dst
  // A std::string rather than a pointer, because the expected contents hold zeros in the middle.
  std::string after;
};

// The s suffix keeps embedded zeros in the expected text. In "n_cat short src" the room is 8 - 2 =
// 6 and n is 5, so 'c' and its terminator go to offsets 2 and 3 and one more zero to 2 + 5 = 7,
// with offsets 4 to 6 left as 'X'.
const CopyCase kCases[] = {
    {"copy cut to size", COPY, nullptr, 4, "abcdef", 0, "abc\0"s},
    {"copy exactly fitting", COPY, nullptr, 4, "abc", 0, "abc\0"s},
    {"copy short", COPY, nullptr, 8, "ab", 0, "ab\0"s},
    {"copy size 1", COPY, "hi", 1, "abc", 0, "\0i\0"s},
    {"copy size 0 untouched", COPY, "hi", 0, "abc", 0, "hi\0"s},
    {"cat fits", CAT, "a", 8, "bc", 0, "abc\0"s},
    {"cat cut", CAT, "ab", 5, "cdef", 0, "abcd\0"s},
    {"cat on full buffer", CAT, "abc", 4, "d", 0, "abc\0"s},
    {"cat on unterminated buffer", CAT, nullptr, 4, "d", 0, ""s},
    {"cat size 0", CAT, "ab", 0, "d", 0, "ab\0"s},
    {"copy_n n below size", COPY_N, nullptr, 8, "abc", 2, "ab\0"s},
    {"copy_n n above size", COPY_N, nullptr, 4, "abc", 10, "abc\0"s},
    {"copy_n zero-fills", COPY_N, nullptr, 8, "a", 4, "a\0\0\0\0"s},
    {"copy_n n 0", COPY_N, "hi", 4, "abc", 0, "\0i\0"s},
    {"copy_n size 0", COPY_N, "hi", 0, "abc", 2, "hi\0"s},
    {"n_cat n limits", N_CAT, "ab", 8, "cdef", 2, "abcd\0"s},
    {"n_cat size limits", N_CAT, "ab", 5, "cdef", 10, "abcd\0"s},
    {"n_cat short src", N_CAT, "ab", 8, "c", 5, "abc\0XXX\0"s},
    {"n_cat full", N_CAT, "abc", 4, "d", 2, "abc\0"s},
    {"n_cat n 0", N_CAT, "ab", 8, "d", 0, "ab\0"s},
    {"copy_to", COPY_TO, nullptr, 3, "abc", 0, "ab\0"s},
    {"cat_to", CAT_TO, "a", 3, "bc", 0, "ab\0"s},
    {"copy_within room to end", COPY_WITHIN, nullptr, 6, "abcdef", 2, "XXabc\0"s},
    {"copy_within dst at end", COPY_WITHIN, nullptr, 6, "abc", 6, ""s},
    {"copy_within dst outside", COPY_WITHIN, nullptr, 6, "abc", 9, ""s},
};

template <class C>
std::basic_string<C> widen(const std::string &s) {
  return std::basic_string<C>(s.begin(), s.end());
}

template <class C>
struct Fns;
template <>
struct Fns<char> {
  static char *call(Op op, char *b, size_t size, const char *src, size_t n) {
    switch (op) {
      case COPY: return StrCopy(b, size, src);
      case CAT: return StrCat(b, size, src);
      case COPY_N: return StrCopyN(b, size, src, n);
      case N_CAT: return StrNCat(b, size, src, n);
      case COPY_TO: return StrCopyTo(b, src, size);
      case CAT_TO: return StrCatTo(b, src, size);
      // The function returns dst, which is b + n here, so b is returned instead to suit the shared
      // check on the result. Offset 9 lies outside size 6 but still inside the 16 units.
      case COPY_WITHIN: StrCopyWithin(b, size, b + n, src); return b;
    }
    return nullptr;
  }
};
template <>
struct Fns<wchar_t> {
  static wchar_t *call(Op op, wchar_t *b, size_t size, const wchar_t *src, size_t n) {
    switch (op) {
      case COPY: return WcsCopy(b, size, src);
      case CAT: return WcsCat(b, size, src);
      case COPY_N: return WcsCopyN(b, size, src, n);
      case N_CAT: return WcsNCat(b, size, src, n);
      case COPY_TO: return WcsCopyTo(b, src, size);
      case CAT_TO: return WcsCatTo(b, src, size);
      case COPY_WITHIN: WcsCopyWithin(b, size, b + n, src); return b;
    }
    return nullptr;
  }
};
template <>
struct Fns<u16> {
  static u16 *call(Op op, u16 *b, size_t size, const u16 *src, size_t) {
    switch (op) {
      case COPY: return Utf16Copy(b, size, src);
      case CAT: return Utf16Cat(b, size, src);
      default: return nullptr;  // no such variant for UTF-16
    }
  }
};

template <class C>
class BoundedCopy : public ::testing::Test {};
using Widths = ::testing::Types<char, wchar_t, u16>;
TYPED_TEST_SUITE(BoundedCopy, Widths);

TYPED_TEST(BoundedCopy, StaysInsideSizeAndTerminates) {
  using C = TypeParam;
  for (const CopyCase &c : kCases) {
    SCOPED_TRACE(c.what);
    std::basic_string<C> buf(16, C('X'));
    if (c.before) {
      std::basic_string<C> before = widen<C>(c.before);
      // The + 1 takes the terminator along, which the append cases need to find the end of the
      // text.
      std::copy(before.c_str(), before.c_str() + before.size() + 1, buf.begin());
    }
    std::basic_string<C> src = widen<C>(c.src);
    C *result = Fns<C>::call(c.op, &buf[0], c.size, src.c_str(), c.n);
    if (!result) continue;
    EXPECT_EQ(result, &buf[0]);
    std::basic_string<C> want = widen<C>(c.after);
    want.resize(16, C('X'));
    EXPECT_EQ(buf, want);
  }
}

TEST(StrAlloc, CopiesAndJoins) {
  EXPECT_EQ(StrDup(nullptr), nullptr);
  char *d = StrDup("abc");
  EXPECT_STREQ(d, "abc");
  free(d);

  char *j = StrConcatAlloc("ab", "cd");
  EXPECT_STREQ(j, "abcd");
  free(j);
  wchar_t *w = WcsConcatAlloc(L"ab", nullptr);
  EXPECT_STREQ(w, L"ab");
  free(w);

  const u16 src[] = {'h', 0xD83D, 0xDE00, 0};
  u16 *u = Utf16Dup(src);
  // The surrogate pair counts as two units, so the length is 3.
  EXPECT_EQ(Utf16Len(u), 3u);
  EXPECT_EQ(Utf16Cmp(u, src), 0);
  free(u);
}

TEST(StrAlloc, Sizes) {
  EXPECT_EQ(StrSize(nullptr), 0u);
  EXPECT_EQ(StrSize(""), 1u);
  EXPECT_EQ(StrSizeOf("abc"), 4u);
}

}  // namespace
