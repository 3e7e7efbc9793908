/*
 * Tests the UTF-8 helpers that work without the locale, so no locale is set up here. Tables of
 * inputs and results cover size boundaries, full buffers and malformed bytes. They also fix the
 * lenient side: six-byte forms, overlong forms and surrogates pass, and sizes include the
 * terminator.
 */
#include "platform/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The count is one for the terminator plus one for each byte that is not a continuation byte, so
// two stray continuation bytes still give 1.
TEST(Utf8, CharCount) {
  EXPECT_EQ(Utf8CharCount(nullptr), 0u);
  EXPECT_EQ(Utf8CharCount(""), 1u);
  EXPECT_EQ(Utf8CharCount("ab\xC3\xA9"), 4u);
  EXPECT_EQ(Utf8CharCount("\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(Utf8CharCount("\xA9\xA9"), 1u);  // only continuation bytes
}

TEST(Utf8, CodePointSizeAtEveryBoundary) {
  struct Case {
    u32 code_point;
    size_t size;
  } cases[] = {
      {0, 1},          {0x7F, 1},       {0x80, 2},       {0x7FF, 2},
      {0x800, 3},      {0xFFFF, 3},     {0x10000, 4},    {0x1FFFFF, 4},
      {0x200000, 5},   {0x3FFFFFF, 5},  {0x4000000, 6},  {0x7FFFFFFF, 6},
      {0x80000041, 1}, {0xFFFFFFFF, 6},  // bit 31 is ignored
  };
  for (const Case &c : cases) EXPECT_EQ(Utf8CodePointSize(c.code_point), c.size) << c.code_point;
  EXPECT_EQ(WcsUtf8Size(L""), 1u);
  // The leading 1 is the terminator; the emoji measures four bytes here, though WcsToUtf8 writes
  // three for it.
  EXPECT_EQ(WcsUtf8Size(L"a\u00E9\u20AC\U0001F600"), 1u + 1 + 2 + 3 + 4);
}

// A character is written only if the terminator still fits after it. With size 6, "a" and the
// e-acute take 3 bytes and the euro sign needs 3 more, so the result is 0 and the buffer keeps the
// terminated prefix.
TEST(Utf8, WcsToUtf8) {
  struct Case {
    std::wstring in;
    size_t size;
    size_t result;
    std::string out;
  } cases[] = {
      {L"a\u00E9\u20AC", 7, 7, "a\xC3\xA9\xE2\x82\xAC"},
      {L"a\u00E9\u20AC", 6, 0, "a\xC3\xA9"},  // the euro sign leaves no room for the terminator
      {L"a\u00E9\u20AC", 3, 0, "a"},
      {L"abc", 1, 0, ""},
      {L"", 1, 1, ""},
      {L"\U0001F600", 8, 4, "\xEF\x98\x80"},  // only the low 16 bits are encoded
  };
  for (const Case &c : cases) {
    std::vector<char> buf(c.size + 4, '#');
    EXPECT_EQ(WcsToUtf8(c.in.c_str(), buf.data(), c.size), c.result);
    EXPECT_EQ(std::string(buf.data()), c.out);
    for (size_t i = c.size; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << "past the buffer";
  }
  // Size 0 only measures, 1 + 2 + 3 + 1 = 7, and never touches the destination.
  EXPECT_EQ(WcsToUtf8(L"a\u00E9\u20AC", nullptr, 0), 7u);
}

TEST(Utf8, IsValid) {
  struct Case {
    const char *in;
    int valid;
  } cases[] = {
      {"", 0},
      {"abc", 1},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 1},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", 1},  // six-byte form
      {"\xC0\xAF", 1},                  // overlong forms are not checked
      {"\xED\xA0\x80", 1},              // nor surrogates
      {"a\xA9", 0},                     // stray continuation byte
      {"\xC3", 0},                      // missing continuation at the end
      {"\xC3(", 0},
      {"\xF0\x9F\x98", 0},
      {"\xFE", 0},
      {"\xFF\xBF", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(Utf8IsValid(c.in), c.valid) << c.in;
}

// A malformed sequence gives U+FFFD with length 1, so a caller can step on by one byte. The euro
// sign builds up as 0x2, 0x82, 0x20AC.
TEST(Utf8, DecodeChar) {
  struct Case {
    const char *in;
    u32 value;
    size_t length;
  } cases[] = {
      {"", 0, 0},
      {"A", 'A', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xC3\x28", 0xFFFD, 1},
      {"\xA9", 0xA9, 1},  // stray continuation stands for itself
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xE2\x82", 0xFFFD, 1},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xFB\xBF\xBF\xBF\xBF", 0x3FFFFFF, 5},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", 0x7FFFFFFF, 6},
      {"\xC0\xAF", 0x2F, 2},  // overlong forms decode to their value
      {"\xFE", 0xFFFD, 1},
      {"\xFF", 0xFFFD, 1},
  };
  for (const Case &c : cases) {
    // Preset to a value no case expects, so a call that leaves the length unset fails.
    size_t length = 99;
    EXPECT_EQ(Utf8DecodeChar(c.in, &length), c.value) << c.in;
    EXPECT_EQ(length, c.length) << c.in;
  }
}

}  // namespace
