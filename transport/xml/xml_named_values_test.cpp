// Named values: "NODE" elements with "NAME", "VALUE" and "TYPE".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/xml/xml_test_util.h"

using namespace xml_test;

namespace {

// Gives each test a fresh document whose root is an empty ZORV element.
struct Fixture : RootDoc {
  Fixture() : RootDoc(L"ZORV") {}
};

}  // namespace

TEST(XmlNamedValues, StoreEachTypeWithItsTypeName) {
  Fixture f;
  const u32 dword = 0x1F;
  const u64 ull = 0x123456789ABCDEF0;
  // Bytes 01 02 03 split into the 6-bit groups 0, 16, 8 and 3, which Base64 writes as "AQID".
  const u8 bin[] = {1, 2, 3};
  EXPECT_TRUE(XML_SetNamedValue(f.d(), f.root, L"e", XML_TYPE_EMPTY, nullptr, 0));
  EXPECT_TRUE(XML_SetNamedValue(f.d(), f.root, L"d", XML_TYPE_DWORD, &dword, 4));
  // The length is 0 because text is read up to its terminator; the "<" checks that the output is
  // escaped.
  EXPECT_TRUE(XML_SetNamedValue(f.d(), f.root, L"s", XML_TYPE_STRING, "a<b", 0));
  EXPECT_TRUE(XML_SetNamedValue(f.d(), f.root, L"b", XML_TYPE_BINARY, bin, sizeof bin));
  EXPECT_TRUE(XML_SetNamedValue(f.d(), f.root, L"u", XML_TYPE_ULONGLONG, &ull, 8));
  // SUBNODE and XML take no value, so both calls fail, yet "n" and "x" appear below with their
  // TYPE.
  EXPECT_FALSE(XML_SetNamedValue(f.d(), f.root, L"n", XML_TYPE_SUBNODE, nullptr, 0));
  EXPECT_FALSE(XML_SetNamedValue(f.d(), f.root, L"x", XML_TYPE_XML, nullptr, 0));
  // A type outside the table is refused before a node is made, so "bad" is missing from the text
  // below.
  EXPECT_FALSE(XML_SetNamedValue(f.d(), f.root, L"bad", 8, &dword, 4));
  // Numbers come out as upper-case hexadecimal without prefix or padding. The EMPTY node has no
  // TYPE at all.
  EXPECT_EQ(serialise(f.d()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<ZORV>\n"
            " <NODE NAME=\"e\" />\n"
            " <NODE NAME=\"d\" VALUE=\"1F\" TYPE=\"DWORD\" />\n"
            " <NODE NAME=\"s\" VALUE=\"a&lt;b\" TYPE=\"STRING\" />\n"
            " <NODE NAME=\"b\" VALUE=\"AQID\" TYPE=\"BINARY\" />\n"
            " <NODE NAME=\"u\" VALUE=\"123456789ABCDEF0\" TYPE=\"ULONGLONG\" />\n"
            " <NODE NAME=\"n\" TYPE=\"SUBNODE\" />\n"
            " <NODE NAME=\"x\" TYPE=\"XML\" />\n"
            "</ZORV>\n");
}

TEST(XmlNamedValues, ReadBackByNameAndType) {
  Fixture f;
  const u32 dword = 7;
  ASSERT_TRUE(XML_SetNamedValue(f.d(), f.root, L"Count", XML_TYPE_DWORD, &dword, 4));
  ASSERT_TRUE(XML_SetNamedValue(f.d(), f.root, L"Text", XML_TYPE_STRING, "hello", 0));
  // Length 3 leaves out the literal's terminator, so exactly three bytes are stored.
  ASSERT_TRUE(XML_SetNamedValue(f.d(), f.root, L"Blob", XML_TYPE_BINARY, "xyz", 3));
  ASSERT_TRUE(XML_SetNamedValue(f.d(), f.root, L"Secret", XML_TYPE_PASS, "pw", 0));

  u32 n = 0;
  // The lookups use another case than the stored names throughout.
  EXPECT_TRUE(XML_GetNamedDword(f.d(), f.root, L"COUNT", &n));
  EXPECT_EQ(n, 7u);
  char text[16];
  size_t len = sizeof text;
  EXPECT_TRUE(XML_GetNamedString(f.d(), f.root, L"text", text, &len));
  EXPECT_STREQ(text, "hello");
  // With no buffer the call succeeds as a size query: five letters and the terminator make 6.
  len = 0;
  EXPECT_TRUE(XML_GetNamedString(f.d(), f.root, L"text", nullptr, &len));
  EXPECT_EQ(len, 6u);
  u8 blob[8];
  len = sizeof blob;
  EXPECT_TRUE(XML_GetNamedBinary(f.d(), f.root, L"blob", blob, &len));
  // Binary data comes back without a terminator, so len has to mark its end.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(blob), len), "xyz");
  len = sizeof text;
  EXPECT_TRUE(XML_GetNamedPass(f.d(), f.root, L"secret", text, &len));
  EXPECT_STREQ(text, "pw");

  // A value of another type, or none, is not read.
  len = sizeof text;
  EXPECT_FALSE(XML_GetNamedString(f.d(), f.root, L"Count", text, &len));
  // The length drops to 0 on a type mismatch, so a caller cannot take the untouched buffer for a
  // result.
  EXPECT_EQ(len, 0u);
  len = sizeof text;
  EXPECT_FALSE(XML_GetNamedPass(f.d(), f.root, L"Text", text, &len));
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(XML_GetNamedDword(f.d(), f.root, L"missing", &n));
  len = sizeof blob;
  EXPECT_FALSE(XML_GetNamedBinary(f.d(), f.root, L"Secret", blob, &len));
}

TEST(XmlNamedValues, ARefusedValueStillWritesItsType) {
  Fixture f;
  const u32 dword = 5;
  // Two bytes are fewer than the four a DWORD needs, so VALUE is not written, but the node and its
  // TYPE are.
  EXPECT_FALSE(XML_SetNamedValue(f.d(), f.root, L"short", XML_TYPE_DWORD, &dword, 2));
  _XML_NODE *node = XML_FindNamedValue(f.d(), f.root, L"short");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(attr(f.d(), node, L"TYPE"), L"DWORD");
  u32 out;
  // The type matches, but without a VALUE there is nothing to read.
  EXPECT_FALSE(XML_GetNamedDword(f.d(), f.root, L"short", &out));
  const u64 ull = 1;
  // Seven bytes are one short of a u64.
  EXPECT_FALSE(XML_SetNamedValue(f.d(), f.root, L"u", XML_TYPE_ULONGLONG, &ull, 7));
  EXPECT_FALSE(XML_SetNamedValue(f.d(), f.root, L"s", XML_TYPE_STRING, nullptr, 0));
  // Each of the three refused stores has left a node behind.
  EXPECT_EQ(XML_CountChildElements(f.root, L"NODE"), 3u);
  // Storing again reuses the node.
  EXPECT_TRUE(XML_SetNamedValue(f.d(), f.root, L"SHORT", XML_TYPE_DWORD, &dword, 4));
  EXPECT_EQ(XML_CountChildElements(f.root, L"NODE"), 3u);
  EXPECT_TRUE(XML_GetNamedDword(f.d(), f.root, L"short", &out));
}

TEST(XmlNamedValues, TypesAndNamesAsStored) {
  // The first node has TYPE before VALUE, showing that attribute order does not matter. The padded
  // "ULONGLONG" equals no known type name. The two long names have 64 and 63 characters and share
  // their first 63, so if the longer were cut to fit, the lookup of the shorter would find it
  // first and report DWORD.
  Doc doc = parse(
      "<r>"
      "<NODE NAME=\"a\" TYPE=\"dword\" VALUE=\"1\" />"
      "<NODE NAME=\"b\" TYPE=\"Pass\" />"
      "<NODE NAME=\"c\" />"
      "<NODE NAME=\"d\" TYPE=\"NUMBER\" />"
      "<NODE NAME=\"e\" TYPE=\"ULONGLONG                       \" />"
      "<NODE NAME=\"0123456789012345678901234567890123456789012345678901234567890123\" "
      "TYPE=\"DWORD\" VALUE=\"1\" />"
      "<NODE NAME=\"012345678901234567890123456789012345678901234567890123456789012\" "
      "TYPE=\"ULONGLONG\" />"
      "</r>");
  ASSERT_TRUE(doc);
  _XML_NODE *root = XML_GetRootElement(doc.get());
  // A missing TYPE, an unknown one and the padded one are all expected as EMPTY, while "dword" and
  // "Pass" are recognised whatever their case.
  const std::pair<const wchar_t *, int> cases[] = {
      {L"A", XML_TYPE_DWORD},
      {L"b", XML_TYPE_PASS},
      {L"c", XML_TYPE_EMPTY},
      {L"d", XML_TYPE_EMPTY},
      {L"e", XML_TYPE_EMPTY},
      {L"012345678901234567890123456789012345678901234567890123456789012", XML_TYPE_ULONGLONG}};
  for (const auto &c : cases) {
    _XML_NODE *node = XML_FindNamedValue(doc.get(), root, c.first);
    ASSERT_NE(node, nullptr) << c.first;
    EXPECT_EQ(XML_GetNamedType(doc.get(), node), c.second) << c.first;
  }
  // A name of 64 characters never matches.
  EXPECT_EQ(XML_FindNamedValue(doc.get(), root,
                               L"0123456789012345678901234567890123456789012345678901234567890123"),
            nullptr);
}
