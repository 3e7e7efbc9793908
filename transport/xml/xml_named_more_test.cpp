// Named values read by type index, 64-bit values, wide text, and the
// container nodes "SUBNODE" and "XML".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/xml/xml_test_util.h"

using namespace xml_test;

TEST(XmlNamedMore, ValuesByTypeIndex) {
  // The lower-case "ulonglong" shows that type names ignore case, "e" has no TYPE and so counts as
  // EMPTY, and the G in "12G" is no hexadecimal digit.
  Doc doc = parse(
      "<r>"
      "<NODE NAME=\"d\" VALUE=\"1F\" TYPE=\"DWORD\" />"
      "<NODE NAME=\"q\" VALUE=\"123456789abcdef0\" TYPE=\"ulonglong\" />"
      "<NODE NAME=\"s\" VALUE=\"text\" TYPE=\"STRING\" />"
      "<NODE NAME=\"b\" VALUE=\"AQID\" TYPE=\"BINARY\" />"
      "<NODE NAME=\"e\" />"
      "<NODE NAME=\"sub\" TYPE=\"SUBNODE\" />"
      "<NODE NAME=\"x\" TYPE=\"XML\" />"
      "<NODE NAME=\"bad\" VALUE=\"12G\" TYPE=\"ULONGLONG\" />"
      "</r>");
  ASSERT_TRUE(doc);
  _XML_NODE *root = XML_GetRootElement(doc.get());
  // The capacity goes in through len, and bytes is what out must hold afterwards. Numbers appear
  // in little-endian order, so 0x1F is 1F 00 00 00. Text includes its terminator, giving 5 bytes
  // for "text", while binary data has none. The last row's type 8 lies just past the highest known
  // index, 7.
  struct Case {
    const wchar_t *name;
    int type;
    size_t capacity;
    bool found;
    std::string bytes;
  } cases[] = {
      {L"d", XML_TYPE_DWORD, 4, true, std::string("\x1F\0\0\0", 4)},
      {L"d", XML_TYPE_DWORD, 3, false, ""},
      {L"d", XML_TYPE_STRING, 16, false, ""},
      {L"q", XML_TYPE_ULONGLONG, 8, true, "\xF0\xDE\xBC\x9A\x78\x56\x34\x12"},
      {L"q", XML_TYPE_DWORD, 8, false, ""},
      {L"s", XML_TYPE_STRING, 16, true, std::string("text\0", 5)},
      {L"b", XML_TYPE_BINARY, 16, true, "\x01\x02\x03"},
      {L"e", XML_TYPE_EMPTY, 16, true, ""},
      {L"sub", XML_TYPE_SUBNODE, 16, true, ""},
      {L"x", XML_TYPE_XML, 16, true, ""},
      {L"x", XML_TYPE_SUBNODE, 16, false, ""},
      {L"bad", XML_TYPE_ULONGLONG, 8, false, ""},
      {L"missing", XML_TYPE_EMPTY, 16, false, ""},
      {L"d", 8, 16, false, ""},
  };
  for (const Case &c : cases) {
    // The label joins name length and type: "sub" read as SUBNODE, type 4, gives 3 + 400 = 403.
    SCOPED_TRACE(std::wstring(c.name).size() + c.type * 100);
    char out[16] = {};
    size_t len = c.capacity;
    EXPECT_EQ(XML_GetNamedValueOfType(doc.get(), root, c.name, c.type, out, &len), c.found);
    // After a failure len may be 0 or still the capacity, depending on the type, so it is compared
    // only on success.
    if (c.found) {
      EXPECT_EQ(std::string(out, len), c.bytes);
    }
  }
  u64 q = 0;
  EXPECT_TRUE(XML_GetNamedUInt64(doc.get(), root, L"Q", &q));
  EXPECT_EQ(q, 0x123456789ABCDEF0u);
  EXPECT_FALSE(XML_GetNamedUInt64(doc.get(), root, L"d", &q));
}

TEST(XmlNamedMore, WideTextAndContainers) {
  RootDoc doc(L"r");
  // The euro sign and the line break check both encodings in the final text: UTF-8 bytes for the
  // first, a character reference for the second.
  ASSERT_TRUE(XML_SetNamedString(doc.d(), doc.root, L"w", L"\u20AC a\nb"));
  ASSERT_TRUE(XML_SetNamedString(doc.d(), doc.root, L"W", L"again"));  // replaces
  EXPECT_EQ(XML_CountChildElements(doc.root, L"NODE"), 1u);
  _XML_NODE *w = XML_FindNamedValue(doc.d(), doc.root, L"w");
  EXPECT_EQ(attr(doc.d(), w, L"VALUE"), L"again");
  EXPECT_EQ(XML_GetNamedType(doc.d(), w), XML_TYPE_STRING);
  // The pointer w, taken before this store, is still used after it because storing under a known
  // name reuses the node.
  ASSERT_TRUE(XML_SetNamedString(doc.d(), doc.root, L"w", L"\u20AC a\nb"));
  EXPECT_EQ(attr(doc.d(), w, L"VALUE"), L"\u20AC a\nb");
  // The final text has no node "n", so the refusal comes before anything is created.
  EXPECT_FALSE(XML_SetNamedString(doc.d(), doc.root, L"n", nullptr));

  EXPECT_EQ(XML_GetNamedSubnode(doc.d(), doc.root, L"sub", 0), nullptr);
  _XML_NODE *sub = XML_GetNamedSubnode(doc.d(), doc.root, L"sub", 1);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(XML_GetNamedSubnode(doc.d(), doc.root, L"SUB", 0), sub);
  EXPECT_EQ(XML_GetNamedXml(doc.d(), doc.root, L"sub", 1), nullptr);  // taken by a SUBNODE
  // A STRING is not turned into a container either, even with create set.
  EXPECT_EQ(XML_GetNamedSubnode(doc.d(), doc.root, L"w", 1), nullptr);
  _XML_NODE *xml = XML_GetNamedXml(doc.d(), sub, L"tree", 1);
  ASSERT_NE(xml, nullptr);
  XML_AddChildElement(doc.d(), xml, L"any");
  // The element "any" has neither attributes nor children and is written as two tags on separate
  // lines; a childless element with attributes closes itself.
  EXPECT_EQ(serialise(doc.d()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<r>\n"
            " <NODE NAME=\"w\" VALUE=\"\xE2\x82\xAC a&#x000A;b\" TYPE=\"STRING\" />\n"
            " <NODE NAME=\"sub\" TYPE=\"SUBNODE\">\n"
            "  <NODE NAME=\"tree\" TYPE=\"XML\">\n"
            "   <any>\n"
            "   </any>\n"
            "  </NODE>\n"
            " </NODE>\n"
            "</r>\n");
}
