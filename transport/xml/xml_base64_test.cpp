// Line-broken Base64, Base64 of UTF-16 text, and reformatting text in place.
#include "transport/xml/xml_base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "transport/xml/xml_document.h"

namespace {

// Tests line-broken encoding against the plain coder, decoding of 16-bit text, and reformatting of
// XML in place. Input comes from a repeatable byte pattern, and the plain one-line encoding of the
// same bytes is the reference that the joined lines must equal. Each test runs a table of cases,
// and the failing calls are checked for the size they report as well as for their result.
std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// The first call has no buffer and only reports the size; the second fills the text. That size
// includes the terminator, hence the final cut by one.
std::string plain(const std::string &data) {
  size_t need = 0;
  Base64Encode(data.data(), data.size(), nullptr, 0, &need);
  std::string text(need, '\0');
  Base64Encode(data.data(), data.size(), &text[0], need, &need);
  text.resize(need - 1);
  return text;
}

}  // namespace

TEST(XmlBase64, LinesOf76CharactersEndInCrLf) {
  // For 58 bytes there are 20 groups and 2 lines, so need is 80 + 4 + 3 = 87.
  struct Case {
    size_t len;
    size_t need;
    std::vector<size_t> line_lengths;
  } cases[] = {
      {0, 3, {}},
      {1, 9, {4}},
      {57, 81, {76}},
      {58, 87, {76, 4}},
      {114, 159, {76, 76}},
      {120, 169, {76, 76, 8}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    const std::string data = bytes(c.len);
    size_t need = 0;
    EXPECT_EQ(Base64EncodeLines(data.data(), c.len, nullptr, 0, &need), 0);
    EXPECT_EQ(need, c.need);
    std::string small(need - 1, '\0');
    size_t reported = 0;
    EXPECT_EQ(Base64EncodeLines(data.data(), c.len, &small[0], need - 1, &reported), 0);
    EXPECT_EQ(reported, need);

    std::string text(need, '\0');
    size_t out_len = 0;
    ASSERT_EQ(Base64EncodeLines(data.data(), c.len, &text[0], need, &out_len), 1);
    // The written length can be below the size demanded: 58 bytes give 84 characters and out_len
    // 85, though 87 bytes were required.
    text.resize(out_len - 1);
    EXPECT_EQ(strlen(text.c_str()), out_len - 1);
    std::string joined;
    std::vector<size_t> lengths;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find("\r\n", at);
      // The last line must end in CR LF too, or this search fails.
      ASSERT_NE(end, std::string::npos);
      lengths.push_back(end - at);
      joined += text.substr(at, end - at);
      at = end + 2;
    }
    EXPECT_EQ(lengths, c.line_lengths);
    EXPECT_EQ(joined, plain(data));

    // The spare bytes give the decoder a real buffer even for the empty case.
    std::string back(c.len + 3, '\0');
    size_t got = 0;
    EXPECT_EQ(Base64Decode(text.data(), text.size(), &back[0], back.size(), &got), 1);
    EXPECT_EQ(back.substr(0, got), data);
  }
  size_t need = 0;
  EXPECT_EQ(Base64EncodeLines(nullptr, 1, nullptr, 0, &need), 0);
  EXPECT_EQ(Base64EncodeLines("x", 1, nullptr, 0, nullptr), 0);
}

TEST(XmlBase64, Utf16TextDecodes) {
  // A bad character does not stop the decoder: "QU*JD" still yields ABC, but with result 0. The
  // same happens for U+00E9, which fits in a byte, while U+0100 is refused before decoding and
  // yields nothing. With len 4 the units after the first group are not read.
  struct Case {
    std::u16string text;
    size_t len;  // SIZE_MAX: up to the NUL unit
    int result;
    std::string bytes;
  } cases[] = {
      {u"QUJD", SIZE_MAX, 1, "ABC"},
      {u"QU\r\nJ D", SIZE_MAX, 1, "ABC"},
      {u"QUI=", SIZE_MAX, 1, "AB"},
      {u"QUJDRA==QUJD", 4, 1, "ABC"},
      {u"QU*JD", SIZE_MAX, 0, "ABC"},
      {u"QU\u0100JD", SIZE_MAX, 0, ""},  // a unit above 255 refuses the text
      {u"QU\u00e9JD", SIZE_MAX, 0, "ABC"},
      {u"", SIZE_MAX, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    char out[16] = {};
    size_t got = 99;
    const auto *units = reinterpret_cast<const u16 *>(c.text.c_str());
    EXPECT_EQ(Base64DecodeUtf16(units, c.len, out, sizeof out, &got), c.result);
    EXPECT_EQ(std::string(out, got), c.bytes);
  }
  size_t need = 0;
  const auto *units = reinterpret_cast<const u16 *>(u"QUJDRA==");
  EXPECT_EQ(Base64DecodeUtf16(units, SIZE_MAX, nullptr, 0, &need), 0);
  // Eight characters make two groups of three bytes, less two for the padding.
  EXPECT_EQ(need, 4u);
  EXPECT_EQ(Base64DecodeUtf16(nullptr, 1, nullptr, 0, &need), 0);
}

TEST(XmlReformat, TextIsReformattedInPlace) {
  const char *declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  // Character references are decoded and escaped afresh, so "&#65;&amp;" comes back as "A&amp;".
  // Character data between tags is refused, as is empty text.
  struct Case {
    const char *text;
    int result;
    std::string formatted;  // when the result is 0
  } cases[] = {
      {"<a><b x=\"1\" /></a>", 0, std::string(declaration) + "<a>\n <b x=\"1\" />\n</a>\n"},
      {"<?xml version=\"1.0\"?>\r\n<a\tv=\"&#65;&amp;\" ></a>", 0,
       std::string(declaration) + "<a v=\"A&amp;\" />\n"},
      {"<a>text</a>", 1, ""},
      {"", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char text[256];
    strcpy(text, c.text);
    size_t size = sizeof text;
    EXPECT_EQ(XML_ReformatText(text, &size), c.result);
    if (c.result != 0) {
      // Text that does not parse must be left as it was.
      EXPECT_STREQ(text, c.text);
      continue;
    }
    EXPECT_EQ(text, c.formatted);
    EXPECT_EQ(size, c.formatted.size() + 1);
    // Too small by one: the text stays as it was, the size needed is told.
    char small[256];
    strcpy(small, c.text);
    size_t small_size = size - 1;
    // The reduced capacity must still hold the input with its terminator, so that the refusal
    // below can only come from the size of the result.
    ASSERT_GT(small_size, strlen(c.text));
    EXPECT_EQ(XML_ReformatText(small, &small_size), 2);
    EXPECT_EQ(small_size, size);
    EXPECT_STREQ(small, c.text);
  }
}
