// Attribute accessors: text, numbers, binary data and "PASS" values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/xml/xml_test_util.h"

using namespace xml_test;

namespace {

// Checks that attribute setters and getters agree on how a value is stored, how its size is
// reported and which input is refused. Each test builds its own document with a root element,
// stores values there and mostly reads them back, through the matching getter or as wide text
// through attr. A result of 0 means success and 1 refusal. Getters take the capacity in len and
// may overwrite it, so len is set again before each call whose outcome depends on it.
struct Fixture : RootDoc {
  Fixture() : RootDoc(L"r") {}
};

}  // namespace

TEST(XmlAttributes, WideValuesMeasureAndRefuseSmallBuffers) {
  Fixture f;
  ASSERT_EQ(XML_SetAttribute(f.d(), f.root, L"v", L"abc"), 0);
  size_t len = 0;
  // The stored name is lower case, so finding V also shows that lookup ignores case. A null buffer
  // asks for the size: three characters and the terminator make 4.
  EXPECT_EQ(XML_GetAttribute(f.d(), f.root, L"V", nullptr, &len), 0);
  EXPECT_EQ(len, 4u);
  wchar_t out[4];
  // One unit short is refused, and len stays 3: this getter does not report the needed size on
  // failure.
  len = 3;
  EXPECT_EQ(XML_GetAttribute(f.d(), f.root, L"v", out, &len), 1);
  EXPECT_EQ(len, 3u);
  len = 4;
  EXPECT_EQ(XML_GetAttribute(f.d(), f.root, L"v", out, &len), 0);
  EXPECT_EQ(std::wstring(out), L"abc");
  EXPECT_EQ(XML_GetAttribute(f.d(), f.root, L"missing", out, &len), 1);
  // Replacing keeps one attribute of that name.
  ASSERT_EQ(XML_SetAttribute(f.d(), f.root, L"V", L"new"), 0);
  EXPECT_EQ(attr(f.d(), f.root, L"v"), L"new");
  EXPECT_EQ(f.root->first_child->next_sibling, nullptr);
}

TEST(XmlAttributes, MultibyteStringsConvertAndCutAtCharacters) {
  // The byte counts below hold only when multibyte text is UTF-8.
  ASSERT_TRUE(kUtf8Locale);
  Fixture f;
  ASSERT_EQ(XML_SetAttributeString(f.d(), f.root, L"s", "a\xC3\xA9z"), 0);
  EXPECT_EQ(attr(f.d(), f.root, L"s"), L"a\u00e9z");
  size_t len = 0;
  EXPECT_EQ(XML_GetAttributeString(f.d(), f.root, L"s", nullptr, &len), 0);
  // One byte each for a and z, two for the accented letter and one for the terminator.
  EXPECT_EQ(len, 5u);
  char out[8];
  // A short buffer cuts the text and still returns 0. With capacity 3 there is room for two bytes
  // of text, but the accented letter would need bytes two and three, so only "a" is written and
  // len becomes 2.
  for (const auto &c : std::vector<std::pair<size_t, std::string>>{
           {5, "a\xC3\xA9z"}, {4, "a\xC3\xA9"}, {3, "a"}, {2, "a"}, {1, ""}}) {
    len = c.first;
    EXPECT_EQ(XML_GetAttributeString(f.d(), f.root, L"s", out, &len), 0) << c.first;
    EXPECT_EQ(std::string(out), c.second) << c.first;
    EXPECT_EQ(len, c.second.size() + 1) << c.first;
  }
  // Capacity 0 leaves no room even for the terminator, so this is refused, while capacity 1 gave
  // an empty string.
  len = 0;
  EXPECT_EQ(XML_GetAttributeString(f.d(), f.root, L"s", out, &len), 1);
  // A lead byte without its continuation byte cannot be converted.
  EXPECT_EQ(XML_SetAttributeString(f.d(), f.root, L"bad", "\xC3"), 1);
}

TEST(XmlAttributes, LongValuesGoThroughTheHeap) {
  Fixture f;
  std::string text(5000, 'x');
  // The ampersand is stored as an escape, so the stored bytes outnumber the text while the length
  // read back must still be 5001.
  text[4000] = '&';
  ASSERT_EQ(XML_SetAttributeString(f.d(), f.root, L"long", text.c_str()), 0);
  std::string out(6000, '\0');
  size_t len = out.size();
  ASSERT_EQ(XML_GetAttributeString(f.d(), f.root, L"long", &out[0], &len), 0);
  EXPECT_EQ(len, text.size() + 1);
  EXPECT_EQ(out.substr(0, len - 1), text);
}

TEST(XmlAttributes, HexadecimalNumbers) {
  Fixture f;
  const std::pair<u64, const wchar_t *> stored[] = {
      {0, L"0"}, {31, L"1F"}, {0xFFFFFFFFFFFFFFFF, L"FFFFFFFFFFFFFFFF"}};
  for (const auto &c : stored) {
    ASSERT_EQ(XML_SetAttributeUInt64(f.d(), f.root, L"n", c.first), 0);
    EXPECT_EQ(attr(f.d(), f.root, L"n"), c.second);
  }
  ASSERT_EQ(XML_SetAttributeUInt32(f.d(), f.root, L"n32", 0xABCDEF01), 0);
  EXPECT_EQ(attr(f.d(), f.root, L"n32"), L"ABCDEF01");

  // A second member of -1 marks text that must be refused. Empty text reads as 0, and the limit is
  // on digits, not on the value: 16 digits pass, while 17 are refused although they only spell 1.
  const std::pair<const wchar_t *, int> read[] = {
      {L"1f", 31}, {L"", 0}, {L"000000000000001F", 31}, {L"1G", -1}, {L"00000000000000001", -1},
      {L" 1", -1}};
  for (const auto &c : read) {
    ASSERT_EQ(XML_SetAttribute(f.d(), f.root, L"h", c.first), 0);
    // Starting from 99 shows that the 0 for empty text was really written by the getter.
    u64 value = 99;
    EXPECT_EQ(XML_GetAttributeUInt64(f.d(), f.root, L"h", &value), c.second < 0 ? 1 : 0) << c.first;
    if (c.second >= 0) {
      EXPECT_EQ(value, static_cast<u64>(c.second)) << c.first;
    }
  }
  // Nine digits exceed 32 bits; the narrow getter drops the leading 1 and still returns 0.
  ASSERT_EQ(XML_SetAttribute(f.d(), f.root, L"h", L"123456789"), 0);
  u32 low = 0;
  EXPECT_EQ(XML_GetAttributeUInt32(f.d(), f.root, L"h", &low), 0);
  EXPECT_EQ(low, 0x23456789u);
  EXPECT_EQ(XML_GetAttributeUInt32(f.d(), f.root, L"missing", &low), 1);
}

TEST(XmlAttributes, BinaryValuesInBase64) {
  Fixture f;
  std::vector<u8> data(700);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
  for (size_t n : {size_t{0}, size_t{3}, size_t{5}, data.size()}) {
    ASSERT_EQ(XML_SetAttributeBinary(f.d(), f.root, L"b", data.data(), n), 0) << n;
    size_t len = 0;
    EXPECT_EQ(XML_GetAttributeBinary(f.d(), f.root, L"b", nullptr, &len), 0);
    EXPECT_EQ(len, n);
    // The spare byte keeps the buffer pointer non-null when n is 0; a null one would only ask for
    // the size.
    std::vector<u8> out(n + 1);
    len = out.size();
    ASSERT_EQ(XML_GetAttributeBinary(f.d(), f.root, L"b", out.data(), &len), 0) << n;
    EXPECT_EQ(len, n);
    EXPECT_EQ(0, memcmp(out.data(), data.data(), n));
  }
  // The attribute still holds the 700 bytes of the last round. Unlike the wide getter, this
  // refusal does report the size needed.
  u8 small[2];
  size_t len = sizeof small;
  EXPECT_EQ(XML_GetAttributeBinary(f.d(), f.root, L"b", small, &len), 1);
  EXPECT_EQ(len, data.size());

  ASSERT_EQ(XML_SetAttributeBinary(f.d(), f.root, L"three", "abc", 3), 0);
  EXPECT_EQ(attr(f.d(), f.root, L"three"), L"YWJj");
  // Blanks and line ends are skipped, but other characters outside the alphabet make the read
  // fail, even one whose code fits in a byte.
  const std::pair<const wchar_t *, int> texts[] = {
      {L"YW Jj\r\n", 0}, {L"YW*Jj", 1}, {L"YWJ\u00e9", 1}};
  for (const auto &c : texts) {
    ASSERT_EQ(XML_SetAttribute(f.d(), f.root, L"t", c.first), 0);
    u8 out[8] = {};
    len = sizeof out;
    EXPECT_EQ(XML_GetAttributeBinary(f.d(), f.root, L"t", out, &len), c.second) << c.first;
    if (c.second == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), "abc");
    }
  }
}

TEST(XmlAttributes, PassValuesRoundTripScrambled) {
  ASSERT_TRUE(kUtf8Locale);
  Fixture f;
  const char *secret = "s3cr\xC3\xA9t pa&ss";
  ASSERT_EQ(XML_SetAttributePass(f.d(), f.root, L"p", secret), 0);
  const std::wstring stored = attr(f.d(), f.root, L"p");
  EXPECT_EQ(stored.find(L"s3cr"), std::wstring::npos);
  EXPECT_EQ(stored.find_first_not_of(
                L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::wstring::npos);
  // The stored bytes are the UTF-16LE text's 24 bytes.
  size_t bytes = 0;
  EXPECT_EQ(XML_GetAttributeBinary(f.d(), f.root, L"p", nullptr, &bytes), 0);
  EXPECT_EQ(bytes, 24u);

  char out[32];
  size_t len = sizeof out;
  ASSERT_EQ(XML_GetAttributePass(f.d(), f.root, L"p", out, &len), 0);
  EXPECT_STREQ(out, secret);
  // Twelve characters without a terminator, whereas the size query below counts multibyte bytes
  // with it: 13 + 1 = 14.
  EXPECT_EQ(len, 12u);  // UTF-16 units
  len = 0;
  EXPECT_EQ(XML_GetAttributePass(f.d(), f.root, L"p", nullptr, &len), 0);
  EXPECT_EQ(len, strlen(secret) + 1);
  len = 11;  // 22 bytes cannot hold the 24 stored
  EXPECT_EQ(XML_GetAttributePass(f.d(), f.root, L"p", out, &len), 1);

  ASSERT_EQ(XML_SetAttributePass(f.d(), f.root, L"empty", ""), 0);
  len = sizeof out;
  ASSERT_EQ(XML_GetAttributePass(f.d(), f.root, L"empty", out, &len), 0);
  EXPECT_STREQ(out, "");
}

TEST(XmlAttributes, RefuseMissingArguments) {
  Fixture f;
  EXPECT_EQ(XML_SetAttribute(nullptr, f.root, L"v", L"2"), 1);
  EXPECT_EQ(XML_SetAttribute(f.d(), nullptr, L"v", L"2"), 1);
  EXPECT_EQ(XML_SetAttribute(f.d(), f.root, nullptr, L"2"), 1);
  EXPECT_EQ(XML_SetAttribute(f.d(), f.root, L"v", nullptr), 1);
  EXPECT_EQ(XML_SetAttributeString(f.d(), f.root, L"v", nullptr), 1);
  EXPECT_EQ(XML_SetAttributeBinary(f.d(), f.root, L"v", nullptr, 0), 1);
  EXPECT_EQ(XML_SetAttributePass(f.d(), f.root, L"v", nullptr), 1);
  // Checked after all the refusals, so none of them may leave an empty attribute behind.
  EXPECT_EQ(f.root->first_child, nullptr);
}
