// Documents, the node pool and the tree operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/xml/xml_internal.h"
#include "transport/xml/xml_test_util.h"

using namespace xml_test;

// Exercises the document in memory: how nodes are drawn from the pool, how elements and attributes
// share one sibling list, and how lookups, deletion and copies treat that list. The cases build a
// tree by hand or from text, act on it, then check either the node links or the serialised result.
// Copies run between two documents, since the target must own what it receives. Two cases reach
// into the internals, cutting a child list or freeing the value buffer, to force a failure.
TEST(XmlNodePool, ChunksDoubleAndFreedBlocksAreReused) {
  Doc doc = make_doc();
  _XML_NODE *root = XML_CreateRootElement(doc.get(), L"r");
  // The root is the first node taken from the pool, so it has already opened the first chunk of
  // XML_POOL_FIRST_CHUNK nodes.
  EXPECT_EQ(doc->pool.LastChunkCount(), 8u);
  // Nodes 9 and 25 of the document each open a new chunk.
  const std::vector<std::pair<int, u64>> steps = {{8, 8}, {9, 16}, {24, 16}, {25, 32}};
  // Starts at 1 because the root is a node too. Chunks of 8 and 16 hold 24 nodes together, so the
  // 25th needs the chunk of 32.
  int made = 1;
  for (const auto &step : steps) {
    while (made < step.first) {
      ASSERT_NE(XML_AddChildElement(doc.get(), root, L"c"), nullptr);
      ++made;
    }
    EXPECT_EQ(doc->pool.LastChunkCount(), step.second) << "after node " << made;
  }
  // Freed nodes serve later ones before any new chunk is taken.
  XML_FreeChildren(doc.get(), root);
  for (int i = 0; i < 24; ++i) ASSERT_NE(XML_AddChildElement(doc.get(), root, L"c"), nullptr);
  EXPECT_EQ(doc->pool.LastChunkCount(), 32u);
}

TEST(XmlDocument, RootElementIsUniqueAndNamesAreCut) {
  Doc doc = make_doc();
  EXPECT_EQ(XML_GetRootElement(doc.get()), nullptr);
  const std::wstring long_name(60, L'n');
  _XML_NODE *root = XML_CreateRootElement(doc.get(), long_name.c_str());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(XML_GetRootElement(doc.get()), root);
  // A name that is too long is cut, not refused: of 60 characters the first 49 stay.
  EXPECT_EQ(std::wstring(root->name), long_name.substr(0, 49));
  EXPECT_EQ(XML_CreateRootElement(doc.get(), L"other"), nullptr);
}

TEST(XmlDocument, ChildIterationReportsTheAppendLink) {
  Doc doc = make_doc();
  _XML_NODE *root = XML_CreateRootElement(doc.get(), L"r");
  u64 it = 0;
  _XML_NODE **link = nullptr;
  EXPECT_EQ(XML_NextChild(root, &it, &link), nullptr);
  // All bits set marks a finished iteration; 0 starts one.
  EXPECT_EQ(it, ~u64{0});
  // At the end the link is the pointer where the next child has to be hung. In an empty list that
  // is the parent's first_child, later the last node's next_sibling.
  EXPECT_EQ(link, &root->first_child);

  _XML_NODE *a = XML_AddChildElement(doc.get(), root, L"a");
  // Set between the two elements on purpose: an attribute is a node in the same list, so the plain
  // iteration yields a, x, b, while XML_NextChildElement passes over x.
  ASSERT_EQ(XML_SetAttribute(doc.get(), root, L"x", L"1"), 0);
  _XML_NODE *b = XML_AddChildElement(doc.get(), root, L"b");
  std::vector<_XML_NODE *> seen;
  it = 0;
  link = nullptr;
  while (_XML_NODE *child = XML_NextChild(root, &it, &link)) seen.push_back(child);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], a);
  EXPECT_EQ(seen[1]->type, u32{XML_NODE_ATTRIBUTE});
  EXPECT_EQ(seen[2], b);
  EXPECT_EQ(it, ~u64{0});
  EXPECT_EQ(link, &b->next_sibling);

  it = 0;
  EXPECT_EQ(XML_NextChildElement(root, &it), a);
  EXPECT_EQ(XML_NextChildElement(root, &it), b);
  EXPECT_EQ(XML_NextChildElement(root, &it), nullptr);
}

TEST(XmlDocument, FindsChildrenAndAttributesWithoutRegardToCase) {
  Doc doc = parse("<r><item n=\"1\" /><other /><ITEM n=\"2\" /><Item n=\"3\" /></r>");
  ASSERT_TRUE(doc);
  _XML_NODE *root = XML_GetRootElement(doc.get());
  u64 it = 0;
  std::wstring found;
  // The iterator carries the position from call to call, so the three spellings of the name are
  // found in document order and their values join to "123".
  while (_XML_NODE *item = XML_FindChildElement(root, L"ITEM", &it))
    found += attr(doc.get(), item, L"N");
  EXPECT_EQ(found, L"123");
  EXPECT_EQ(XML_CountChildElements(root, L"item"), 3u);
  // A null name counts elements of any name, so the three items and "other" give 4.
  EXPECT_EQ(XML_CountChildElements(root, nullptr), 4u);

  _XML_NODE *item = XML_FindChildElement(root, L"item", nullptr);
  _XML_NODE **link = nullptr;
  EXPECT_NE(XML_FindAttribute(item, L"N", nullptr, nullptr), nullptr);
  EXPECT_EQ(XML_FindAttribute(item, L"missing", nullptr, &link), nullptr);
  // The item's only child is the attribute n, so a missing attribute would be appended behind it.
  EXPECT_EQ(link, &item->first_child->next_sibling);
}

TEST(XmlDocument, DeleteElementRemovesTheSubtree) {
  Doc doc = parse("<r><a><b><c x=\"1\" /></b></a><d /></r>");
  ASSERT_TRUE(doc);
  _XML_NODE *root = XML_GetRootElement(doc.get());
  _XML_NODE *a = XML_FindChildElement(root, L"a", nullptr);
  EXPECT_EQ(XML_DeleteElement(doc.get(), a), 0);
  EXPECT_EQ(XML_CountChildElements(root, nullptr), 1u);
  // With neither attributes nor children, d is written as an opening and a closing tag; the short
  // form appears in these tests on elements that have attributes but no children.
  EXPECT_EQ(serialise(doc.get()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r>\n <d>\n </d>\n</r>\n");
  // A node that is no longer in its parent's list.
  _XML_NODE *d = XML_FindChildElement(root, L"d", nullptr);
  root->first_child = nullptr;
  EXPECT_EQ(XML_DeleteElement(doc.get(), d), 1);
}

TEST(XmlDocument, CopiedChildrenOutliveTheSourceDocument) {
  std::string text = "<src a=\"x&amp;y\"><k v=\"1\"><deep w=\"\xC3\xA9\" /></k></src>";
  Doc src = make_doc();
  ASSERT_EQ(XML_ParseBuffer(src.get(), text.c_str(), text.size()), 0);
  Doc dst = make_doc();
  _XML_NODE *root = XML_CreateRootElement(dst.get(), L"dst");
  // Attributes are children as well, so the source root's a lands on dst, while the name "src" is
  // not taken over.
  ASSERT_EQ(XML_CopyChildren(dst.get(), root, src.get(), XML_GetRootElement(src.get())), 0);
  src.reset();
  // Attribute values are kept as byte ranges of a text or value buffer. With the source document
  // gone and its text overwritten, the output is right only if the copy holds its own bytes.
  text.assign(text.size(), '#');
  EXPECT_EQ(serialise(dst.get()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<dst a=\"x&amp;y\">\n"
            " <k v=\"1\">\n"
            "  <deep w=\"\xC3\xA9\" />\n"
            " </k>\n"
            "</dst>\n");
}

TEST(XmlDocument, CopyIntoAnElementReplacesItsAttributes) {
  Doc src = parse("<s a=\"new\" b=\"2\" />");
  Doc dst = parse("<d><t a=\"old\" /></d>");
  ASSERT_TRUE(src && dst);
  _XML_NODE *root = XML_GetRootElement(dst.get());
  // The path names the target, so the element stays "t" although the source is called "s". The a
  // found in both takes the source's value, and b is added.
  _XML_NODE *t = XML_CopyElement(dst.get(), root, L"t", src.get(), XML_GetRootElement(src.get()),
                                 XML_PATH_FIND);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(serialise(dst.get()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d>\n <t a=\"new\" b=\"2\" />\n</d>\n");
}

TEST(XmlDocument, CopyElementByModeAndConditions) {
  Doc src = parse("<s v=\"1\" />");
  Doc dst = make_doc();
  ASSERT_TRUE(src);
  _XML_NODE *from = XML_GetRootElement(src.get());
  _XML_NODE *root = XML_CreateRootElement(dst.get(), L"d");
  // XML_PATH_FIND does not create the element, so the copy has no target yet.
  EXPECT_EQ(XML_CopyElement(dst.get(), root, L"P;ID=#07", src.get(), from, XML_PATH_FIND), nullptr);
  _XML_NODE *p =
      XML_CopyElement(dst.get(), root, L"P;ID=#07", src.get(), from, XML_PATH_FIND_OR_CREATE);
  ASSERT_NE(p, nullptr);
  // The condition #07 was stored as ID="7", without the leading zero, so id=7 finds the same
  // element; the case of the names does not matter.
  EXPECT_EQ(XML_CopyElement(dst.get(), root, L"p;id=7", src.get(), from, XML_PATH_FIND), p);
  // XML_PATH_CREATE adds a new element even though a P is there already.
  EXPECT_NE(XML_CopyElement(dst.get(), root, L"P", src.get(), from, XML_PATH_CREATE), p);
  // The first P was copied into twice, yet it has a single v and keeps its ID.
  EXPECT_EQ(serialise(dst.get()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<d>\n <P ID=\"7\" v=\"1\" />\n <P v=\"1\" />\n</d>\n");
}

TEST(XmlDocument, FailedCopyLeavesNoPartialChildren) {
  Doc src = parse("<s><a x=\"1\" /></s>");
  Doc dst = parse("<d><t><old /></t><kept /></d>");
  ASSERT_TRUE(src && dst);
  _XML_NODE *root = XML_GetRootElement(dst.get());
  _XML_NODE *from = XML_GetRootElement(src.get());
  // Without a value buffer (a document opened for reading) the attribute
  // cannot be copied.
  xml_buffer_free(&dst->values);
  EXPECT_EQ(XML_CopyElement(dst.get(), root, L"t", src.get(), from, XML_PATH_FIND), nullptr);
  _XML_NODE *t = XML_FindChildElement(root, L"t", nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->first_child, nullptr);  // emptied
  // An element made for the copy is taken out again when the copy fails, so only t and kept are
  // counted.
  EXPECT_EQ(XML_CopyElement(dst.get(), root, L"new", src.get(), from, XML_PATH_CREATE), nullptr);
  EXPECT_EQ(XML_CountChildElements(root, nullptr), 2u);
  EXPECT_EQ(XML_CopyChildren(dst.get(), root, src.get(), from), 1);
  // A failed copy also costs the target the children it had before: t and kept are gone.
  EXPECT_EQ(root->first_child, nullptr);
}
