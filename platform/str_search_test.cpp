/*
 * Runs the bounded, reverse and case-insensitive searches over one table of narrow strings, then
 * repeats the string cases with the text widened to wchar_t. Results are compared as offsets into
 * the searched text, which lets both widths share the same expected values. Null arguments and the
 * locale-dependent wide search have tests of their own, since the table covers neither.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "platform/str.h"

namespace {

enum Op { N_STR, I_STR, R_STR, RCHR_N, MEM_I_STR, MEM_STR };

// Expected result as an offset into hay; -1 for none. n is the bound for
// N_STR/RCHR_N/MEM_*; for RCHR_N the needle's first byte is the character.
struct SearchCase {
  Op op;
  const char *hay;
  const char *needle;
  // I_STR and R_STR ignore it.
  size_t n;
  long want;
};

// An empty needle matches at offset 0 for N_STR, I_STR and MEM_I_STR but gives none for R_STR.
const SearchCase kCases[] = {
    {N_STR, "abcd", "bc", 2, -1},
    {N_STR, "abcd", "bc", 3, 1},
    {N_STR, "abcd", "", 0, 0},
    {N_STR, "ab", "abc", 10, -1},
    {N_STR, "abab", "ab", 100, 0},
    {I_STR, "xxHeLLo", "hello", 0, 2},
    {I_STR, "abc", "", 0, 0},
    {I_STR, "ab", "abc", 0, -1},
    {I_STR, "\xC3\xA9t\xC3\xA9", "\xC3\x89", 0, -1},
    {R_STR, "aaa", "aa", 0, 1},
    {R_STR, "abcabc", "bc", 0, 4},
    {R_STR, "abc", "", 0, -1},
    {R_STR, "abc", "x", 0, -1},
    {RCHR_N, "a/b/c/d", "/", 4, 3},
    {RCHR_N, "a/b/c/d", "/", 100, 5},
    {RCHR_N, "ab", "\0", 5, 2},
    {RCHR_N, "ab", "\0", 2, -1},
    {RCHR_N, "a/b", "/", 0, -1},
    {MEM_I_STR, "xABc", "abc", 4, 1},
    {MEM_I_STR, "xABc", "abc", 3, -1},
    {MEM_I_STR, "abc", "", 3, 0},
    {MEM_I_STR, "ab", "abc", 2, -1},
    {MEM_STR, "xabc", "abc", 4, 1},
    {MEM_STR, "xABc", "abc", 4, -1},
};

template <class C>
long offset(const C *hay, const void *found) {
  // Subtracting typed pointers gives units, not bytes, so the same want holds for char and
  // wchar_t.
  return found ? static_cast<const C *>(found) - hay : -1;
}

TEST(StrSearch, NarrowTable) {
  for (const SearchCase &c : kCases) {
    SCOPED_TRACE(std::string(c.hay) + " / " + c.needle + " op " + std::to_string(c.op));
    const void *r = nullptr;
    switch (c.op) {
      case N_STR: r = StrNStr(c.hay, c.needle, c.n); break;
      case I_STR:
        r = StrIStr(c.hay, c.needle);
        EXPECT_EQ(StrIStrA(c.hay, c.needle), r);
        break;
      case R_STR: r = StrRStr(c.hay, c.needle); break;
      case RCHR_N: r = StrRChrN(c.hay, c.n, c.needle[0]); break;
      case MEM_I_STR: r = MemIStr(c.hay, c.n, c.needle); break;
      case MEM_STR: r = MemStr(c.hay, c.n, c.needle); break;
    }
    EXPECT_EQ(offset(c.hay, r), c.want);
  }
}

TEST(StrSearch, WideFormsMatchNarrowOnes) {
  for (const SearchCase &c : kCases) {
    // These two search raw bytes with a char needle, so a widened case has no meaning for them.
    if (c.op == MEM_I_STR || c.op == MEM_STR) continue;
    // Sign extension of high bytes does not matter here: hay and needle go through the same
    // conversion, and the searches test only for equality.
    std::wstring hay(c.hay, c.hay + strlen(c.hay)), needle(c.needle, c.needle + strlen(c.needle));
    const wchar_t *r = nullptr;
    switch (c.op) {
      case N_STR: r = WcsNStr(hay.c_str(), needle.c_str(), c.n); break;
      case I_STR: r = WcsIStr(hay.c_str(), needle.c_str()); break;
      case R_STR: r = WcsRStr(hay.c_str(), needle.c_str()); break;
      case RCHR_N: r = WcsRChrN(hay.c_str(), c.n, static_cast<wchar_t>(c.needle[0])); break;
      default: break;
    }
    EXPECT_EQ(offset(hay.c_str(), r), c.want) << c.hay << " / " << c.needle;
  }
}

TEST(StrSearch, MissingArgumentsOfRStr) {
  EXPECT_EQ(StrRStr(nullptr, "a"), nullptr);
  EXPECT_EQ(StrRStr("a", nullptr), nullptr);
  EXPECT_EQ(WcsRStr(nullptr, L"a"), nullptr);
}

TEST(StrSearch, WcsNIStrFollowsTheLocale) {
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  // Offsets: x 0, e-acute 1, T 2, E-acute 3, y 4. With hay_len 4 the needle at 3 would need 3 + 2
  // = 5 units and is not found.
  const wchar_t *hay = L"x\u00e9T\u00c9y";
  struct {
    const wchar_t *needle;
    size_t hay_len, needle_len;
    long want;
  } cases[] = {
      {L"\u00c9t\u00e9", 0, 0, 1},  // folded through the locale
      {L"\u00e9Y", 0, 0, 3},
      {L"\u00e9Y", 4, 0, -1},       // hay cut before the match
      {L"TZ", 0, 1, 2},             // only the first needle character counts
      {L"", 0, 0, -1},
      {L"x\u00e9T\u00c9yz", 0, 0, -1},
  };
  for (auto &c : cases) EXPECT_EQ(offset(hay, WcsNIStr(hay, c.needle, c.hay_len, c.needle_len)), c.want);
  // The ASCII-only search does not fold e-acute.
  EXPECT_EQ(WcsIStr(hay, L"\u00c9t"), nullptr);
  // The locale is process-wide, so it is set back for the tests that follow.
  setlocale(LC_ALL, "C");
}

}  // namespace
