// Raw subtree copies, element-only copies, single pool blocks, resetting a
// document, and the three-byte UTF-8 conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/qor_file_testutil.h"
#include "transport/xml/xml_test_util.h"

using namespace xml_test;

// Checks how subtrees are copied, how nodes and documents are reused, and how UTF-8 becomes wide
// text. The copy tests build a small tree, copy part of it and compare the serialised result, so
// structure, values and formatting are checked together. Raw copies work within one document,
// while element copies may cross documents and must outlive their source. Refused copies are
// expected to leave the tree as it was.
TEST(XmlTreeCopy, RawCopiesShareValuesWithinTheDocument) {
  const char text[] = "<r><a x=\"&lt;1\"><b y=\"2\" /></a><c /></r>";
  Doc doc = parse(text);
  ASSERT_TRUE(doc);
  _XML_NODE *root = XML_GetRootElement(doc.get());
  _XML_NODE *a = XML_FindChildElement(root, L"a", nullptr);
  _XML_NODE *c = XML_FindChildElement(root, L"c", nullptr);
  _XML_NODE *copy = XML_CopyNodeTree(doc.get(), c, a);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(XML_SetAttribute(doc.get(), a, L"x", L"changed"), 0);  // the copy keeps its value
  // Into its own subtree: the copy is built before it is linked.
  _XML_NODE *b = XML_FindChildElement(a, L"b", nullptr);
  // The expected text shows a single extra level: the inner a contains a b without children,
  // because the source was read before the new node was attached to it.
  ASSERT_NE(XML_CopyNodeTree(doc.get(), b, a), nullptr);
  EXPECT_EQ(serialise(doc.get()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<r>\n"
            " <a x=\"changed\">\n"
            "  <b y=\"2\">\n"
            "   <a x=\"changed\">\n"
            "    <b y=\"2\" />\n"
            "   </a>\n"
            "  </b>\n"
            " </a>\n"
            " <c>\n"
            "  <a x=\"&lt;1\">\n"
            "   <b y=\"2\" />\n"
            "  </a>\n"
            " </c>\n"
            "</r>\n");
  // Parent links must lead into the copy, not back to the nodes it was made from.
  EXPECT_EQ(copy->parent, c);
  EXPECT_EQ(XML_FindChildElement(copy, L"b", nullptr)->parent, copy);

  // The root's parent is a valid node but may hold one root element only.
  EXPECT_EQ(XML_CopyNodeTree(doc.get(), root->parent, a), nullptr);  // a second root
  _XML_NODE *attr_node = XML_FindAttribute(a, L"x", nullptr, nullptr);
  // Attribute nodes are refused both as the source and as the destination.
  EXPECT_EQ(XML_CopyNodeTree(doc.get(), c, attr_node), nullptr);
  EXPECT_EQ(XML_CopyNodeTree(doc.get(), attr_node, c), nullptr);
}

TEST(XmlTreeCopy, DeepTreesAreRefusedWithoutPartialCopies) {
  RootDoc doc(L"r");
  _XML_NODE *deep = XML_AddChildElement(doc.d(), doc.root, L"d");
  _XML_NODE *at = deep;
  // Together with the first d this makes XML_MAX_DEPTH + 2 nested elements, two more than the copy
  // at the end of the test, which is accepted.
  for (int i = 0; i < XML_MAX_DEPTH + 1; ++i) at = XML_AddChildElement(doc.d(), at, L"d");
  const size_t before = XML_CountChildElements(doc.root, nullptr);
  EXPECT_EQ(XML_CopyNodeTree(doc.d(), doc.root, deep), nullptr);
  // An unchanged count shows that no half-built copy was linked under the root.
  EXPECT_EQ(XML_CountChildElements(doc.root, nullptr), before);
  // Starting two levels further down leaves XML_MAX_DEPTH nested elements, which still fit. The
  // elements have no attributes, so first_child is the next d.
  EXPECT_NE(XML_CopyNodeTree(doc.d(), doc.root, XML_FindChildElement(deep, L"d", nullptr)->first_child),
            nullptr);
}

TEST(XmlTreeCopy, ElementOnlyCopiesLeaveAttributes) {
  Doc src = parse("<s top=\"1\"><a x=\"1\"><b /></a><c y=\"2\" /></s>");
  ASSERT_TRUE(src);
  RootDoc dst(L"d");
  ASSERT_EQ(XML_CopyChildElements(dst.d(), dst.root, src.get(), XML_GetRootElement(src.get())), 0);
  // Destroying the source before serialising proves that the copied names and values do not refer
  // to its memory.
  src.reset();
  // The attribute top belonged to the source's parent element, so it is not carried over, while x
  // and y come along with their elements. An element with neither attributes nor children is
  // written as a pair of tags.
  EXPECT_EQ(serialise(dst.d()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<d>\n"
            " <a x=\"1\">\n"
            "  <b>\n"
            "  </b>\n"
            " </a>\n"
            " <c y=\"2\" />\n"
            "</d>\n");
  // A null destination gives a non-zero result, the failure convention of this function.
  EXPECT_EQ(XML_CopyChildElements(dst.d(), nullptr, dst.d(), dst.root), 1);
}

TEST(XmlTreeCopy, SingleBlocksAndReset) {
  Doc doc = make_doc();
  _XML_NODE *node = XML_AllocNode(doc.get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type, 0u);
  EXPECT_EQ(node->name[0], L'\0');
  EXPECT_EQ(node->first_child, nullptr);
  // Dirties the block before it goes back, so that the next allocation has something to clear.
  node->type = XML_NODE_ELEMENT;
  XML_FreeNode(doc.get(), node);
  _XML_NODE *again = XML_AllocNode(doc.get());
  EXPECT_EQ(again->type, 0u);  // cleared again
  XML_FreeNode(doc.get(), again);

  // A document serialised since it was opened is written back after a reset.
  file_test::TempDir dir;
  const std::string path = dir / "r.xml";
  file_test::write_file(path, "<old />");
  _XML_HANDLE *opened = XML_OpenDocument(path.c_str(), 1, 0, 0, 0, nullptr);
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(XML_ParseSource(opened), 0);
  size_t len = 0;
  // Only the size is asked for, yet this counts as serialising and leads to the file being
  // rewritten on close.
  XML_SerializeElement(opened, XML_GetRootElement(opened), nullptr, &len);
  XML_ResetDocument(opened);
  EXPECT_EQ(XML_GetRootElement(opened), nullptr);
  XML_CreateRootElement(opened, L"new");
  // False is the success result here. The file is read only afterwards because closing is what
  // writes it.
  EXPECT_FALSE(XML_CloseDocument(opened));
  EXPECT_EQ(file_test::read_file(path), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<new>\n</new>\n");
}

TEST(XmlUtf8, OneToThreeByteSequences) {
  struct Case {
    const char *in;
    size_t count;  // 0: measure
    // Includes the terminator: three characters give 4, and an empty input gives 1. Zero is left
    // to mean failure.
    size_t result;
    std::wstring out;
  } cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC", 0, 4, L""},
      {"a\xC3\xA9\xE2\x82\xAC", 4, 4, L"a\u00E9\u20AC"},
      {"a\xC3\xA9\xE2\x82\xAC", 3, 0, L""},  // does not fit
      {"", 1, 1, L""},
      {"a\xF0\x9F\x98\x80", 8, 0, L""},  // four bytes
      {"a\xC3", 8, 0, L""},              // cut
      {"a\xC0\xAF", 8, 0, L""},          // overlong
      {"a\xE0\x80\xAF", 8, 0, L""},      // overlong
      {"a\xED\xA0\x80", 8, 0, L""},      // surrogate
      {"a\x80", 8, 0, L""},              // stray continuation
      {"a\xC3(", 8, 0, L""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    // The leading x characters make sure that a failed conversion really stores an empty string
    // instead of leaving the buffer untouched.
    wchar_t out[8] = {L'x', L'x'};
    EXPECT_EQ(XML_Utf8ToWide(c.in, SIZE_MAX, c.count ? out : nullptr, c.count), c.result);
    if (c.count) {
      EXPECT_EQ(std::wstring(out), c.out);
    }
  }
  wchar_t out[8];
  // An explicit length of 2 stops before the c, and the result is two characters plus the
  // terminator.
  EXPECT_EQ(XML_Utf8ToWide("abc", 2, out, 8), 3u);
  EXPECT_EQ(std::wstring(out), L"ab");
}
