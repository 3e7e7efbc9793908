#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "platform/str.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// Comparison results by sign; n = SIZE_MAX stands for the unbounded form.
struct CmpCase {
  const char *a;
  const char *b;
  size_t n;
  int want;   // signed-char forms and the wide / UTF-16 forms
  int want_u; // StrICmpU / StrNICmpU
};

const CmpCase kCmp[] = {
    {"ABC", "abc", SIZE_MAX, 0, 0},
    {"ABC", "abd", SIZE_MAX, -1, -1},
    {"abc", "ABCD", SIZE_MAX, -1, -1},
    {"abc", "ABCD", 3, 0, 0},
    {"xyz", "abc", 0, 0, 0},
    {"[", "A", SIZE_MAX, -1, -1},  // '[' lies between 'Z' and 'a' and is not folded
    {"\xE9", "A", SIZE_MAX, -1, 1},
    {"\xC3\xA9", "\xC3\x89", SIZE_MAX, 1, 1},  // UTF-8 e-acute vs E-acute: bytes only
};

class StrCase : public ::testing::Test {
 protected:
  // A locale whose case mapping covers more than ASCII: the ASCII-only
  // routines must ignore it.
  void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_F(StrCase, CompareFoldsAsciiOnly) {
  for (const CmpCase &c : kCmp) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n=" + std::to_string(c.n));
    bool bounded = c.n != SIZE_MAX;
    EXPECT_EQ(sign(bounded ? StrNICmp(c.a, c.b, c.n) : StrICmp(c.a, c.b)), c.want);
    EXPECT_EQ(sign(bounded ? StrNICmpU(c.a, c.b, c.n) : StrICmpU(c.a, c.b)), c.want_u);

    // The wider forms see each byte as one unit; unsigned units there.
    std::wstring wa(c.a, c.a + strlen(c.a)), wb(c.b, c.b + strlen(c.b));
    for (auto *w : {&wa, &wb})
      for (auto &ch : *w) ch = static_cast<unsigned char>(ch);
    std::basic_string<u16> ua(wa.begin(), wa.end()), ub(wb.begin(), wb.end());
    const u16 *pa = ua.c_str(), *pb = ub.c_str();
    EXPECT_EQ(sign(bounded ? WcsNICmp(wa.c_str(), wb.c_str(), c.n) : WcsICmp(wa.c_str(), wb.c_str())),
              c.want_u);
    EXPECT_EQ(sign(Utf16StrNICmp(pa, pb, c.n)), c.want_u);
  }
}

TEST_F(StrCase, WideCompareIgnoresLocaleCaseMapping) {
  EXPECT_NE(WcsICmp(L"\u00e9", L"\u00c9"), 0);
  EXPECT_EQ(WcsICmp(L"Stra\u00dfe", L"STRA\u00dfE"), 0);
  // The difference is that of the folded values.
  EXPECT_EQ(WcsICmp(L"B", L"a"), 1);
  EXPECT_EQ(StrICmp("a", "C"), -2);
}

TEST_F(StrCase, Utf16CmpIsSignedAndUnfolded) {
  const u16 a[] = {'a', 0}, A[] = {'A', 0}, hi[] = {'a', 0x8000, 0};
  EXPECT_EQ(Utf16Cmp(a, a), 0);
  EXPECT_EQ(Utf16Cmp(a, A), 1);
  EXPECT_EQ(Utf16Cmp(A, a), -1);
  EXPECT_EQ(Utf16Cmp(a, hi), 1);  // 0x8000 is negative as i16
}

TEST_F(StrCase, CaseChangesTouchOnlyAsciiLetters) {
  struct {
    int in, lower, upper;
  } chars[] = {{'A', 'a', 'A'}, {'z', 'z', 'Z'}, {'@', '@', '@'}, {'[', '[', '['},
               {0xC9, 0xC9, 0xC9}, {0x141, 0x161, 0x141}, {0x161, 0x161, 0x141}};
  for (auto &c : chars) {
    EXPECT_EQ(CharToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(CharToUpper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(WcharToLower(L'Q'), L'q');
  EXPECT_EQ(WcharToLower(0x141), 0x141);  // whole value tested
  EXPECT_EQ(WcharToUpper(0x161), 0x161);

  char s[] = "Mixed \xC3\x89t\xC3\xA9 1-Z";
  EXPECT_STREQ(StrToLower(s), "mixed \xC3\x89t\xC3\xA9 1-z");
  EXPECT_STREQ(StrToUpper(s), "MIXED \xC3\x89T\xC3\xA9 1-Z");
  EXPECT_STREQ(StrReplaceChar(s, ' ', '_'), "MIXED_\xC3\x89T\xC3\xA9_1-Z");
  EXPECT_EQ(StrToLower(nullptr), nullptr);

  wchar_t w[] = L"\u00c9t\u00e9 Ab";
  EXPECT_STREQ(WcsToLower(w), L"\u00c9t\u00e9 ab");
  EXPECT_STREQ(WcsToUpper(w), L"\u00c9T\u00c9 AB");  // the locale-aware one
  EXPECT_STREQ(WcsReplaceChar(w, L'A', L'a'), L"\u00c9T\u00c9 aB");
}

}  // namespace
