// Named values found by pattern and merged between parents, and message
// documents.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/xml/xml_test_util.h"

using namespace xml_test;

namespace {

// The names differ in case, one sits on an element that is not a NODE, and one is too long to
// match. OTHER's "ScanX" would fit "scan*", so its absence from the results shows that the element
// name is checked.
const char kNames[] =
    "<R>"
    "<NODE NAME=\"ScanLevel\" /><NODE NAME=\"scan\" /><NODE NAME=\"LastScanTime\" />"
    "<OTHER NAME=\"ScanX\" /><NODE NAME=\"Update\" />"
    "<NODE NAME=\"A234567890123456789012345678901234567890123456789012345678901234\" />"
    "</R>";

// Each call resumes after the node found before it, because the iterator is kept between calls.
// The names therefore come back in document order.
std::vector<std::wstring> matching(_XML_HANDLE *doc, const wchar_t *pattern) {
  std::vector<std::wstring> names;
  u64 iterator = 0;
  while (_XML_NODE *node =
             XML_FindNamedValueByPattern(doc, XML_GetRootElement(doc), pattern, &iterator))
    names.push_back(attr(doc, node, L"NAME"));
  return names;
}

}  // namespace

TEST(XmlNamedHelpers, PatternsMatchNamesWithStars) {
  Doc doc = parse(kNames);
  ASSERT_TRUE(doc);
  using Names = std::vector<std::wstring>;
  // The row "s*a*n" exercises backtracking. In "scan" the first star takes "c" and the second
  // takes nothing. In "ScanLevel" the pattern is used up at the "n" while "Level" remains, and no
  // later "n" lets the second star recover. The empty pattern finds nothing because none of the
  // names is empty.
  struct Case {
    const wchar_t *pattern;
    Names want;
  } cases[] = {
      {L"scan*", {L"ScanLevel", L"scan"}},
      {L"*SCAN*", {L"ScanLevel", L"scan", L"LastScanTime"}},
      {L"*time", {L"LastScanTime"}},
      {L"s*a*n", {L"scan"}},
      {L"UPDATE", {L"Update"}},
      {L"*", {L"ScanLevel", L"scan", L"LastScanTime", L"Update"}},
      {L"**e**", {L"ScanLevel", L"LastScanTime", L"Update"}},
      {L"", {}},
      {L"Scan", {L"scan"}},
      {L"A*", {}},  // a name of 64 characters never matches
  };
  for (const Case &c : cases) {
    // Narrowing each wchar_t to char is enough for a label, as the patterns are plain ASCII.
    SCOPED_TRACE(std::string(c.pattern, c.pattern + wcslen(c.pattern)));
    EXPECT_EQ(matching(doc.get(), c.pattern), c.want);
  }
}

// Each name in the source meets a different situation in the target: another type, a leftover
// value, an existing subnode or flat text. "Kept" exists only in the target and must survive.
TEST(XmlNamedHelpers, MergeReplacesValuesAndRecursesIntoSubnodes) {
  Doc src = parse(
      "<S>"
      "<NODE NAME=\"Port\" VALUE=\"50\" TYPE=\"DWORD\" />"
      "<NODE NAME=\"Mode\" TYPE=\"EMPTY\" />"
      "<NODE NAME=\"Sub\" TYPE=\"SUBNODE\">"
      "<NODE NAME=\"Inner\" VALUE=\"new\" TYPE=\"STRING\" />"
      "</NODE>"
      "<NODE NAME=\"Tree\" TYPE=\"XML\"><a x=\"1\"><b /></a></NODE>"
      "<NAMELESS />"
      "</S>");
  ASSERT_TRUE(src);
  RootDoc dst(L"D");
  _XML_NODE *d = dst.root;
  // Spelled in lower case so that the merge has to find it regardless of case. The result shows
  // the source's "Port", because the node's attributes are replaced as well.
  ASSERT_TRUE(XML_SetNamedValue(dst.d(), d, L"port", XML_TYPE_STRING, "old", 0));
  // The source's Mode has no VALUE, so this one must disappear rather than linger under the new
  // type.
  ASSERT_TRUE(XML_SetNamedValue(dst.d(), d, L"Mode", XML_TYPE_STRING, "keep?", 0));
  ASSERT_TRUE(XML_SetNamedValue(dst.d(), d, L"Kept", XML_TYPE_STRING, "kept", 0));
  _XML_NODE *sub = XML_AddChildElement(dst.d(), d, L"NODE");
  // "SUB" keeps its spelling in the result, unlike "port": a target that is already a SUBNODE is
  // merged into and its own attributes are not rewritten.
  XML_SetAttribute(dst.d(), sub, L"NAME", L"SUB");
  XML_SetAttribute(dst.d(), sub, L"TYPE", L"SUBNODE");
  ASSERT_TRUE(XML_SetNamedValue(dst.d(), sub, L"Other", XML_TYPE_STRING, "other", 0));
  ASSERT_TRUE(XML_SetNamedValue(dst.d(), sub, L"Inner", XML_TYPE_STRING, "old", 0));
  // Flat text here has to give way to a whole subtree, losing its VALUE on the way.
  ASSERT_TRUE(XML_SetNamedValue(dst.d(), d, L"Tree", XML_TYPE_STRING, "flat", 0));

  // Succeeds in spite of the NAMELESS element, since the merge visits only NODE children.
  ASSERT_TRUE(XML_MergeNamedValues(dst.d(), d, src.get(), XML_GetRootElement(src.get())));
  src.reset();  // the merged values are copies
  EXPECT_EQ(serialise(dst.d()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D>\n"
            " <NODE NAME=\"Port\" VALUE=\"50\" TYPE=\"DWORD\" />\n"
            " <NODE NAME=\"Mode\" TYPE=\"EMPTY\" />\n"
            " <NODE NAME=\"Kept\" VALUE=\"kept\" TYPE=\"STRING\" />\n"
            " <NODE NAME=\"SUB\" TYPE=\"SUBNODE\">\n"
            "  <NODE NAME=\"Other\" VALUE=\"other\" TYPE=\"STRING\" />\n"
            "  <NODE NAME=\"Inner\" VALUE=\"new\" TYPE=\"STRING\" />\n"
            " </NODE>\n"
            " <NODE NAME=\"Tree\" TYPE=\"XML\">\n"
            "  <a x=\"1\">\n"
            "   <b>\n"
            "   </b>\n"
            "  </a>\n"
            " </NODE>\n"
            "</D>\n");
  u32 port = 0;
  EXPECT_TRUE(XML_GetNamedDword(dst.d(), d, L"PORT", &port));
  // VALUE holds hexadecimal digits, so the text "50" reads as 0x50, which is 80.
  EXPECT_EQ(port, 0x50u);
}

TEST(XmlNamedHelpers, MergeRefusesOverlappingParents) {
  RootDoc doc(L"R");
  _XML_NODE *inner = XML_AddChildElement(doc.d(), doc.root, L"NODE");
  XML_SetAttribute(doc.d(), inner, L"NAME", L"Sub");
  XML_SetAttribute(doc.d(), inner, L"TYPE", L"SUBNODE");
  // These four bytes are the number 1 in little-endian order; the length is explicit because the
  // zeros would end a string.
  ASSERT_TRUE(XML_SetNamedValue(doc.d(), inner, L"v", XML_TYPE_DWORD, "\1\0\0\0", 4));
  // The three refusals cover equal parents, a target inside the source and a source inside the
  // target. In each the merge would change the tree it is walking.
  EXPECT_FALSE(XML_MergeNamedValues(doc.d(), doc.root, doc.d(), doc.root));
  EXPECT_FALSE(XML_MergeNamedValues(doc.d(), inner, doc.d(), doc.root));
  EXPECT_FALSE(XML_MergeNamedValues(doc.d(), doc.root, doc.d(), inner));
  // Disjoint parents of one document merge.
  _XML_NODE *other = XML_AddChildElement(doc.d(), doc.root, L"OTHER");
  EXPECT_TRUE(XML_MergeNamedValues(doc.d(), other, doc.d(), inner));
  u32 v = 0;
  EXPECT_TRUE(XML_GetNamedDword(doc.d(), other, L"v", &v));
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(XML_MergeNamedValues(nullptr, doc.root, doc.d(), inner));
}

TEST(XmlNamedHelpers, MessagesRoundTripThroughText) {
  _XML_NODE *data = nullptr;
  _XML_HANDLE *msg = XML_CreateMessage(L"scan", L"ZORVPLUGIN", &data);
  ASSERT_NE(msg, nullptr);
  ASSERT_NE(data, nullptr);
  XML_SetAttribute(msg, data, L"FILE", L"/tmp/a b");
  size_t len = 0;
  // The first call only asks for the size. It counts the terminator, which is why the text is cut
  // to len - 1 after the second call.
  ASSERT_EQ(XML_SerializeMessage(msg, nullptr, &len), 2);
  std::string text(len, '\0');
  ASSERT_EQ(XML_SerializeMessage(msg, &text[0], &len), 0);
  text.resize(len - 1);
  XML_FreeMessage(msg);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<QOR32_COMM>\n"
            " <ITEM NAME=\"scan\" PLUGIN=\"ZORVPLUGIN\">\n"
            "  <DATA FILE=\"/tmp/a b\" />\n"
            " </ITEM>\n"
            "</QOR32_COMM>\n");

  _XML_HANDLE *opened = XML_OpenMessage(text.data(), text.size(), &data);
  ASSERT_NE(opened, nullptr);
  text.assign(text.size(), 'x');  // the message keeps no reference to the text
  EXPECT_EQ(attr(opened, data, L"FILE"), L"/tmp/a b");
  EXPECT_EQ(attr(opened, data->parent, L"PLUGIN"), L"ZORVPLUGIN");
  XML_FreeMessage(opened);

  // In order: an ITEM without DATA, a wrong root name, DATA outside an ITEM, unclosed elements and
  // empty text.
  for (const char *bad : {"<QOR32_COMM><ITEM NAME=\"x\" /></QOR32_COMM>",
                          "<OTHER><ITEM><DATA /></ITEM></OTHER>", "<QOR32_COMM><DATA /></QOR32_COMM>",
                          "<QOR32_COMM><ITEM><DATA></ITEM>", ""}) {
    SCOPED_TRACE(bad);
    // Cleared each time so that the check below proves a failed open leaves the caller's pointer
    // alone.
    data = nullptr;
    EXPECT_EQ(XML_OpenMessage(bad, strlen(bad), &data), nullptr);
    EXPECT_EQ(data, nullptr);
  }
}
