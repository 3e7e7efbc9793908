/*
 * Checks conversions that overwrite a wide string with unaccented or case-changed letters, and
 * ones that fold narrow or wide text to ASCII in a bounded buffer.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/escape.h"

namespace {

TEST(Translit, StripAccentsToTheBaseLetter) {
  wchar_t text[] = L"\u00E9\u0130\u00C6\u00D0\u0188\u1E4A \u00DF\u00FF";
  EXPECT_EQ(WcsStripAccents(text), text);
  // Sharp s and y with diaeresis are not in the table.
  EXPECT_STREQ(text, L"eIADcN \u00DF\u00FF");
}

TEST(Translit, LatinCaseKeepsTheAccent) {
  wchar_t lower[] = L"\u00C9COLE \u00D0\u0130\u0188";
  WcsToLowerLatin(lower);
  EXPECT_STREQ(lower, L"\u00E9cole \u0111\u0131\u0188");

  wchar_t upper[] = L"\u00E9cole \u0111\u0131";
  WcsToUpperLatin(upper);
  EXPECT_STREQ(upper, L"\u00C9COLE \u00D0\u0130");
}

TEST(Translit, Cp437FoldsUpperHalfToAscii) {
  char buf[32];
  // \xFF ends at z, which is no hex digit: nine bytes plus z give the 10 counted, without the
  // terminator.
  EXPECT_EQ(StrToAsciiFold("\x80\x81\x9F\xA4\xAD\xB0\xFA\xFD\xFFz", buf, sizeof buf), 10u);
  EXPECT_STREQ(buf, "Cufn!?.2 z");
  EXPECT_EQ(StrToAsciiFold("abcdef", buf, 4), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(StrToAsciiFold("abc", buf, 0), 0u);
}

TEST(Translit, WideFoldGoesThroughTheLocale) {
  // A later setlocale may overwrite the returned name, hence the std::string copy that is used to
  // restore it.
  const char *old = setlocale(LC_CTYPE, nullptr);
  std::string saved = old ? old : "C";
  char buf[16];
  size_t plain = WcsToAsciiFold(L"abc", buf, sizeof buf);
  EXPECT_EQ(plain, 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(WcsToAsciiFold(L"abc", nullptr, 4), 0u);
  if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  size_t n = WcsToAsciiFold(L"\u00E9x", buf, sizeof buf);
  setlocale(LC_CTYPE, saved.c_str());
  // The two UTF-8 bytes of e-acute fold one by one.
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(buf, "??x");
}

}  // namespace
