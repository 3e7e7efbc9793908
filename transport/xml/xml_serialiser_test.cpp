// The serialiser's exact output, value escaping and buffer sizing.
#include <gtest/gtest.h>

#include <string>

#include "transport/xml/xml_test_util.h"

using namespace xml_test;

namespace {
// Compares the serialiser's text with literals: declaration, layout, escaping with and without the
// ascii option, and the size reported for different capacities. Documents are built through the
// API or parsed from text and then written by the serialise helper. Where a value must survive the
// trip, the output is parsed again and read back.
const char kUtf8Declaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
const char kAsciiDeclaration[] = "<?xml version=\"1.0\"?>\n";
}  // namespace

TEST(XmlSerialiser, WritesTheSmallDocumentByteForByte) {
  Doc doc = make_doc();
  _XML_NODE *a = XML_CreateRootElement(doc.get(), L"a");
  _XML_NODE *b = XML_AddChildElement(doc.get(), a, L"b");
  ASSERT_EQ(XML_SetAttribute(doc.get(), b, L"x", L"1"), 0);
  EXPECT_EQ(serialise(doc.get()), std::string(kUtf8Declaration) +
                                      "<a>\n"
                                      " <b x=\"1\" />\n"
                                      "</a>\n");
}

// The source leaf closes itself but has no attributes, so it comes back as two lines like empty,
// while attrs stays on one. The empty attribute b is kept.
TEST(XmlSerialiser, EveryElementShapeAndIndentation) {
  Doc doc = parse(
      "<root v=\"1\"><empty></empty><full a=\"&quot;q&quot;\" b=\"\"><leaf /><attrs z=\"9\" />"
      "</full></root>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(serialise(doc.get()), std::string(kUtf8Declaration) +
                                      "<root v=\"1\">\n"
                                      " <empty>\n"
                                      " </empty>\n"
                                      " <full a=\"&quot;q&quot;\" b=\"\">\n"
                                      "  <leaf>\n"
                                      "  </leaf>\n"
                                      "  <attrs z=\"9\" />\n"
                                      " </full>\n"
                                      "</root>\n");
  // Only the declaration without an element.
  size_t len = 0;
  EXPECT_EQ(XML_SerializeElement(doc.get(), nullptr, nullptr, &len), 2);
  // Both sides count the terminator: 39 characters and 1 give 40.
  EXPECT_EQ(len, sizeof kUtf8Declaration);
}

TEST(XmlSerialiser, EscapesValuesByTheDocumentsOption) {
  struct Case {
    int ascii;
    const wchar_t *value;
    const char *written;
  };
  // References have at least four hex digits, so E9 is written as 00E9 and 1F600 keeps its five.
  // Without the ascii option such characters become UTF-8, up to the six-byte form of 7FFFFFFF.
  const Case cases[] = {
      {0, L"<>&'\"", "&lt;&gt;&amp;&apos;&quot;"},
      {0, L"a\r\nb", "a&#x000D;&#x000A;b"},
      {0, L"\u00e9\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80"},
      {0, L"\x7FFFFFFF", "\xFD\xBF\xBF\xBF\xBF\xBF"},
      {1, L"\u00e9", "&#x00E9;"},
      {1, L"\U0001F600", "&#x1F600;"},
      {1, L"\t~ ", "&#x0009;~ "},
  };
  for (const Case &c : cases) {
    Doc doc = make_doc(c.ascii);
    _XML_NODE *root = XML_CreateRootElement(doc.get(), L"r");
    ASSERT_EQ(XML_SetAttribute(doc.get(), root, L"v", c.value), 0);
    EXPECT_EQ(serialise(doc.get()), std::string(c.ascii ? kAsciiDeclaration : kUtf8Declaration) +
                                        "<r v=\"" + c.written + "\" />\n")
        << c.written;
    // Escaping happens on the way out and leaves the stored value as it was.
    EXPECT_EQ(attr(doc.get(), root, L"v"), c.value);
  }
}

TEST(XmlSerialiser, CharacterZeroIsWrittenAsAReference) {
  // The second text spells zero as the bytes C0 80. Its literal is split, as the b would otherwise
  // be read as a further hex digit.
  for (const char *text : {"<r v=\"a&#0;b\" />", "<r v=\"a\xC0\x80" "b\" />"}) {
    for (int ascii = 0; ascii < 2; ++ascii) {
      Doc doc = parse(text, ascii);
      ASSERT_TRUE(doc);
      const std::string out = serialise(doc.get());
      EXPECT_EQ(out, std::string(ascii ? kAsciiDeclaration : kUtf8Declaration) +
                         "<r v=\"a&#x0000;b\" />\n");
      Doc again = parse(out.c_str());
      ASSERT_TRUE(again);
      // The explicit length 3 keeps the zero and the b, where a plain wide literal would end after
      // the a.
      EXPECT_EQ(attr(again.get(), XML_GetRootElement(again.get()), L"v"), std::wstring(L"a\0b", 3));
    }
  }
}

// Parsing drops the raw line break, so raw holds ab. The one set through XML_SetAttribute is
// written as a reference, which the second parse decodes.
TEST(XmlSerialiser, LineBreaksSurviveOnlyWhenStoredThroughTheApi) {
  Doc doc = parse("<r raw=\"a\nb\" />");
  ASSERT_TRUE(doc);
  _XML_NODE *root = XML_GetRootElement(doc.get());
  ASSERT_EQ(XML_SetAttribute(doc.get(), root, L"api", L"a\nb"), 0);
  const std::string text = serialise(doc.get());
  EXPECT_EQ(text, std::string(kUtf8Declaration) + "<r raw=\"ab\" api=\"a&#x000A;b\" />\n");
  Doc again = parse(text.c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(attr(again.get(), XML_GetRootElement(again.get()), L"api"), L"a\nb");
}

TEST(XmlSerialiser, ReportsTheSizeItNeeds) {
  Doc doc = parse("<a x=\"1\"><b /></a>");
  ASSERT_TRUE(doc);
  _XML_NODE *root = XML_GetRootElement(doc.get());
  size_t need = 0;
  ASSERT_EQ(XML_SerializeElement(doc.get(), root, nullptr, &need), 2);
  std::string buf(need + 8, '#');
  // No room, one byte short, an exact fit and 8 bytes to spare: the size reported is the same each
  // time, and the last two succeed.
  for (size_t cap : {size_t{0}, need - 1, need, need + 8}) {
    size_t len = cap;
    const int rc = XML_SerializeElement(doc.get(), root, &buf[0], &len);
    EXPECT_EQ(rc, cap >= need ? 0 : 2) << cap;
    EXPECT_EQ(len, need) << cap;
  }
  EXPECT_EQ(buf[need - 1], '\0');
  EXPECT_EQ(std::string(buf.c_str()), serialise(doc.get()));
}

// Parsing accepts the undefined entity; decoding it during serialisation fails. The result is
// therefore 1, where a measuring call would otherwise return 2.
TEST(XmlSerialiser, AnUnreadableValueFailsTheSerialisation) {
  Doc doc = parse("<a><b x=\"&bogus;\" /></a>");
  ASSERT_TRUE(doc);
  size_t len = 0;
  EXPECT_EQ(XML_SerializeElement(doc.get(), XML_GetRootElement(doc.get()), nullptr, &len), 1);
}

// Output is compared with output, not with the source, whose layout and numeric reference are not
// preserved.
TEST(XmlSerialiser, OutputParsesBackToTheSameText) {
  const char *text =
      "<?xml version=\"1.0\"?><SECTION ID=\"2000304\"><SETTINGS><NODE NAME=\"a&amp;b\" "
      "VALUE=\"&#xe9;&lt;\" TYPE=\"STRING\" /><empty></empty></SETTINGS></SECTION>";
  Doc doc = parse(text);
  ASSERT_TRUE(doc);
  const std::string once = serialise(doc.get());
  Doc again = parse(once.c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(serialise(again.get()), once);
}
