/*
 * Checks the percent, XML, markup and hex entity routines against fixed input and output pairs,
 * many of them with a buffer chosen so that the last piece just fits or just fails to. The
 * recurring rules are that a piece is written whole or not at all, that output ends in a
 * terminator within the given size, and that null text gives an empty result. Most tests loop over
 * a local table of cases. One test switches the process locale and puts it back, so it must not
 * run beside others in the same process.
 */
#include "platform/escape.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>

namespace {

// Encodes into a buffer with four guard characters behind the stated size, so a write past the end
// shows up even when the text itself is right.
std::string encode(const wchar_t *text, size_t size) {
  std::string buf(size + 4, '#');
  size_t n = WcsPercentEncode(text, &buf[0], size);
  EXPECT_EQ(buf.substr(size), "####") << "wrote past the buffer";
  // With size 0 not even a terminator is written, so buf[n] would still hold a guard character and
  // the check below would fail.
  if (size == 0) return buf.substr(0, 0);
  EXPECT_EQ(buf[n], '\0');
  return buf.substr(0, n);
}

TEST(PercentEncode, EscapesControlsPercentAndWideCharacters) {
  struct Case {
    const wchar_t *text;
    size_t size;
    const char *expected;
  } cases[] = {
      {L"a\tb%c\u263A", 64, "a%09b%25c%u263a"},
      {L"abc%d", 5, "abc"},  // %25 no longer fits before the terminator
      {L"abc%d", 7, "abc%25"},
      {L" \x7F", 64, " \x7F"},
      {L"\x80\xFF\x100", 64, "%80%ff%u0100"},
      {L"\U0001F600", 64, "%uf600"},
      {L"x\u263A", 7, "x"},
      {L"", 8, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(encode(c.text, c.size), c.expected) << c.size;
  // Built as an array because a string literal cannot hold a negative character. Its low byte is
  // 0xFE, which gives the two-digit form.
  wchar_t negative[] = {static_cast<wchar_t>(-2), 0};
  EXPECT_EQ(encode(negative, 16), "%fe");
  EXPECT_EQ(encode(L"abc", 0), "");
}

TEST(PercentEncode, WideOutputMatchesNarrow) {
  wchar_t buf[32];
  EXPECT_EQ(WcsPercentEncodeW(L"a b%\u263A", buf, 32), 12u);
  EXPECT_STREQ(buf, L"a b%25%u263a");
  EXPECT_EQ(WcsPercentEncodeW(L"%%", buf, 4), 3u);
  EXPECT_STREQ(buf, L"%25");
}

TEST(PercentEscape, ParsesBothFormsWithinTheRemainingLength) {
  struct Case {
    const char *text;
    size_t remaining;
    int allow_u;
    int used;
    u32 value;
  } cases[] = {
      {"%41", 3, 0, 3, 0x41}, {"%aF", 3, 0, 3, 0xAF},      {"%4", 2, 0, 0, 0},
      {"%4g", 3, 0, 0, 0},    {"%u263A", 6, 1, 6, 0x263A}, {"%U263a", 6, 1, 6, 0x263A},
      {"%u263A", 5, 1, 0, 0}, {"%u263A", 6, 0, 0, 0},      {"%u26x3", 6, 1, 0, 0},
      {"x41", 3, 0, 0, 0},
  };
  for (const Case &c : cases) {
    // A marker that differs from the value of each case, so the check below also shows that a
    // failed parse stores nothing.
    u32 value = 0xDEAD;
    EXPECT_EQ(ParsePercentEscape(c.text, c.remaining, &value, c.allow_u), c.used) << c.text;
    EXPECT_EQ(value, c.used ? c.value : 0xDEAD) << c.text;
  }
  u32 value = 0;
  EXPECT_EQ(ParsePercentEscape(L"%u00e9", 6, &value, 1), 6);
  EXPECT_EQ(value, 0xE9u);
}

TEST(PercentDecode, FormBytesAndUtf8Modes) {
  char buf[32];
  EXPECT_EQ(PercentDecodeForm("a+b%41%zz", SIZE_MAX, buf, sizeof buf), 7u);
  EXPECT_EQ(std::string(buf), "a bA%zz");
  EXPECT_EQ(PercentDecodeBytes("a+b%41%zz", SIZE_MAX, buf, sizeof buf), 7u);
  EXPECT_EQ(std::string(buf), "a+bA%zz");
  // Byte mode knows no %u form.
  EXPECT_EQ(PercentDecodeBytes("%u0041", SIZE_MAX, buf, sizeof buf), 6u);
  EXPECT_EQ(std::string(buf), "%u0041");

  size_t escapes = 99;
  EXPECT_EQ(PercentDecodeUtf8("%E9", SIZE_MAX, buf, sizeof buf, &escapes), 2u);
  EXPECT_EQ(std::string(buf), "\xC3\xA9");
  EXPECT_EQ(escapes, 1u);
  // One byte for x, three for 0x263A, one for A and one for the lone percent sign make six; only
  // the two valid escapes are counted.
  EXPECT_EQ(PercentDecodeUtf8("x%u263A%41%", SIZE_MAX, buf, sizeof buf, &escapes), 6u);
  EXPECT_EQ(std::string(buf),
            "x\xE2\x98\xBA"
            "A%");
  EXPECT_EQ(escapes, 2u);
  // An explicit length stops before the rest of the text.
  EXPECT_EQ(PercentDecodeBytes("%41%42", 4, buf, sizeof buf), 2u);
  // Length 4 cuts the second escape down to its percent sign, which is then copied as text.
  EXPECT_EQ(std::string(buf), "A%");
}

TEST(PercentDecode, StopsAtTheBufferAndKeepsItTerminated) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(PercentDecodeBytes("abcdef", SIZE_MAX, buf, 4), 3u);
  EXPECT_EQ(std::string(buf), "abc");
  EXPECT_EQ(buf[4], '#');
  // A UTF-8 sequence that does not fit whole ends the output.
  size_t escapes = 0;
  // Size 4 leaves room for three bytes. After the a two remain and 0x263A needs three, so the
  // escape is neither written nor counted.
  EXPECT_EQ(PercentDecodeUtf8("a%u263A", SIZE_MAX, buf, 4, &escapes), 1u);
  EXPECT_EQ(std::string(buf), "a");
  EXPECT_EQ(escapes, 0u);
  // Size 0 returns before the counter is reset, so the 7 must still be there afterwards.
  escapes = 7;
  EXPECT_EQ(PercentDecodeUtf8("a", SIZE_MAX, buf, 0, &escapes), 0u);
  EXPECT_EQ(escapes, 7u);
}

TEST(PercentDecode, WideOutputs) {
  wchar_t buf[16];
  EXPECT_EQ(PercentDecodeWcs("a%41%u263A%\xE9", SIZE_MAX, buf, 16), 5u);
  EXPECT_EQ(buf[0], L'a');
  EXPECT_EQ(buf[1], L'A');
  EXPECT_EQ(buf[2], 0x263A);
  EXPECT_EQ(buf[3], L'%');
  EXPECT_EQ(buf[4], static_cast<wchar_t>(static_cast<signed char>('\xE9')));
  EXPECT_EQ(buf[5], 0);
  EXPECT_EQ(PercentDecodeWcs("abcdef", SIZE_MAX, buf, 3), 2u);
  EXPECT_STREQ(buf, L"ab");
  EXPECT_EQ(PercentDecodeWcs("abc", SIZE_MAX, buf, 0), 0u);
  EXPECT_EQ(WcsPercentDecodeW(L"%u00E9%20\u263A", SIZE_MAX, buf, 16), 3u);
  EXPECT_STREQ(buf, L"\u00E9 \u263A");
}

TEST(XmlUnescape, NamedAndNumericReferences) {
  struct Case {
    const char *text;
    const char *expected;
  } cases[] = {
      {"&lt;a&gt;&amp;amp;&#65;&#x42;", "<a>&amp;AB"},
      {"&quot;&apos;", "\"'"},
      {"&AMP;&unknown; & x", "&AMP;&unknown; & x"},
      {"&#x;&#;", "&#x;&#;"},
      {"&#321;", "A"},      // the low byte
      {"&#65abc;z", "Az"},  // consumed through the next ';'
      {"&#65", "&#65"},     // no ';' anywhere: plain text
      {"&#x41 and &#66", "&#x41 and &#66"},
      {"", ""},
  };
  char buf[64];
  for (const Case &c : cases) {
    XmlUnescape(c.text, buf, sizeof buf);
    EXPECT_STREQ(buf, c.expected) << c.text;
  }
  XmlUnescape(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  XmlUnescape("abcdef", buf, 4);
  EXPECT_STREQ(buf, "abc");
}

TEST(XmlUnescape, WideKeepsTheFullReferenceValue) {
  wchar_t buf[16];
  // Hex 263A and decimal 9786 are the same number, so the first two characters must agree.
  XmlUnescapeToWcs("&#x263A;&#9786;&lt;\xE9", buf, 16);
  EXPECT_EQ(buf[0], 0x263A);
  EXPECT_EQ(buf[1], 0x263A);
  EXPECT_EQ(buf[2], L'<');
  // A plain byte is not decoded by the locale but widened as a signed char, so 0xE9 does not
  // become U+00E9.
  EXPECT_EQ(buf[3], static_cast<wchar_t>(static_cast<signed char>('\xE9')));
  EXPECT_EQ(buf[4], 0);
}

TEST(XmlEscape, EntitiesReferencesAndWholePieces) {
  struct Case {
    const wchar_t *text;
    size_t size;
    const char *expected;
  } cases[] = {
      {L"a'b", 64, "a&#x27;b"},
      {L"<a href=\"x\">&</a>", 64, "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
      {L"\r\n\u00E9\u263A", 64, "&#xD;&#xA;&#xE9;&#x263A;"},
      {L"ab&c", 6, "ab"},  // &amp; does not fit whole
      {L"abc", 1, ""},
      {L"", 8, ""},
  };
  char buf[64];
  // In the case of size 6, three bytes are left after ab and the ampersand's entity needs five.
  // The output ends there, and the c behind it is not copied although it would fit.
  for (const Case &c : cases) {
    WcsXmlEscape(c.text, buf, c.size);
    EXPECT_STREQ(buf, c.expected);
  }
  WcsXmlEscape(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  StrXmlEscape("x<'y'>", buf, sizeof buf);
  EXPECT_STREQ(buf, "x&lt;&#x27;y&#x27;&gt;");
}

TEST(XmlEscape, NarrowInputGoesThroughTheLocale) {
  const char *old = setlocale(LC_CTYPE, nullptr);
  // Copied, because a later setlocale call may overwrite the string returned by this one.
  std::string saved = old ? old : "C";
  // A failed call leaves the locale as it was, so the skip has nothing to restore.
  if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  char buf[32];
  StrXmlEscape("caf\xC3\xA9", buf, sizeof buf);
  // Restored as soon as the conversion is done, since the locale belongs to the whole process and
  // later tests share it.
  setlocale(LC_CTYPE, saved.c_str());
  EXPECT_STREQ(buf, "caf&#xE9;");
}

TEST(StripMarkup, DropsTagsAndStrayBrackets) {
  struct Case {
    const char *text;
    size_t size;
    const char *expected;
  } cases[] = {
      {"x<b>bold</b>y", 64, "xboldy"},
      {"ab<unclosed tag", 64, "ab"},
      {"a>b", 64, "ab"},
      {"abcdef", 4, "abc"},
      {"", 4, ""},
  };
  char buf[64];
  for (const Case &c : cases) {
    StrStripMarkup(c.text, buf, c.size);
    EXPECT_STREQ(buf, c.expected) << c.text;
  }
  StrStripMarkup(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  wchar_t wide[16];
  WcsStripMarkup(L"<p>\u00E9t\u00E9</p>", wide, 16);
  EXPECT_STREQ(wide, L"\u00E9t\u00E9");
}

TEST(HexEntities, EightBytesPerNonAsciiCharacter) {
  char buf[32];
  // 0x7F lies above 126 and so becomes an entity too; 0x1F600 keeps only its low 16 bits, F600.
  WcsToHexEntities(L"a~\x7F\u263A\U0001F600", buf, sizeof buf);
  EXPECT_STREQ(buf, "a~&#x007F;&#x263A;&#xF600;");
  // Two plain characters, three entities of eight bytes each and the terminator: 27 bytes.
  EXPECT_EQ(WcsHexEntitySize(L"a~\x7F\u263A\U0001F600"), 2u + 24u + 1u);
  EXPECT_EQ(WcsHexEntitySize(nullptr), 0u);
  EXPECT_EQ(WcsHexEntitySize(L""), 1u);
  // The exact size is enough; one byte less cuts before the entity.
  WcsToHexEntities(L"a\u263A", buf, 10);
  EXPECT_STREQ(buf, "a&#x263A;");
  // The whole text needs 1 + 8 + 1 = 10 bytes, so with 9 the entity is left out entirely.
  WcsToHexEntities(L"a\u263A", buf, 9);
  EXPECT_STREQ(buf, "a");
}

}  // namespace
