// What the parser accepts and rejects, and how values decode.
#include <gtest/gtest.h>

#include <string>

#include "transport/xml/xml_test_util.h"

using namespace xml_test;

namespace {

// Table-driven checks of the parser, with a fresh document per row. A second table covers
// decoding, which happens when a value is read and not when it is parsed, so a text with a bad
// entity still parses. The remaining tests pin the limits on name length and nesting, the order of
// children, the single root and the copying parse.
struct ParseCase {
  const char *text;
  bool ok;
};

// Comments, CDATA and DOCTYPE fail alike: ReadName meets '!' before it has read a character. The
// long declaration value has 50 characters, one more than ReadDeclarationValue takes. Text behind
// the root goes unread because ParseRoot returns after one element.
const ParseCase kParseCases[] = {
    {"<a x=\"1\" />", true},
    {"<a x=\"1\"/>", false},  // a value must be followed by a space or '>'
    {"<a x=\"1\"y=\"2\" />", false},
    {"<a x=\"1\"></a>", true},
    {"<a />", true},
    {"<a/>", false},  // '/' is no name character
    {"<a></a>", true},
    {"<a></b>", true},  // end tags are not compared
    {"<a></b >", true},
    {"<a>text</a>", false},
    {"<a-b />", false},
    {"<a.b />", false},
    {"<ns:a />", false},
    {"<a x = \"1\" />", false},  // no space before '='
    {"<a x= \"1\" />", true},    // spaces after it are fine
    {"<a x='1' />", false},
    {"<a x=1 />", false},
    {"<a x=\"1 />", false},
    {"<a", false},
    {"<a>", false},
    {"", false},
    {"   ", false},
    {"< a />", false},
    {"<a></>", false},
    {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a />", true},
    {"<?XML VERSION=\"1.0\" standalone=\"yes\" ?><a />", true},
    {"<?xml version=\"1.1\"?><a />", false},
    {"<?xml?><a />", false},
    {"<?xml encoding=\"utf-8\" version=\"1.0\"?><a />", false},
    {"<?xml version=\"1.0\"?>", false},
    {"<?xml version=\"1.0\" e=\"01234567890123456789012345678901234567890123456789\"?><a />",
     false},
    {"<a><?xml version=\"1.0\"?><b /></a>", true},
    {"<?foo bar=\"1\"?><a />", false},
    {"<!-- note --><a />", false},
    {"<a><!-- note --></a>", false},
    {"<a><![CDATA[x]]></a>", false},
    {"<!DOCTYPE a><a />", false},
    {"<a x=\"1\" y=\"2\"><b /><c z=\"3\"></c></a>", true},
    {"<a />trailing text is never read", true},
    {"<a x=\"1\">", false},
    {"<x=\"1\" />", false},  // a stray attribute cannot be the root
    {"\t<a\tx=\"1\"\t/>", true},
    {"<a\r\nb x=\"1\" />", true},  // line breaks vanish, even inside names
};

}  // namespace

// SIZE_MAX makes XML_ParseBuffer measure the text with strlen. A refused text leaves no root
// because ParseElement links an element only after its items were parsed.
TEST(XmlParser, AcceptsOnlyItsDialect) {
  for (const ParseCase &c : kParseCases) {
    Doc doc = make_doc();
    EXPECT_EQ(XML_ParseBuffer(doc.get(), c.text, SIZE_MAX), c.ok ? 0 : 1) << c.text;
    EXPECT_EQ(XML_GetRootElement(doc.get()) != nullptr, c.ok) << c.text;
  }
}

// The 50th character is refused so that the terminating zero still fits in the name buffer.
TEST(XmlParser, NamesHoldAtMostFortyNineCharacters) {
  const std::string name49(49, 'n');
  const std::string ok = "<" + name49 + " " + name49 + "=\"1\" />";
  const std::string too_long = "<" + name49 + "x />";
  const std::string attr_too_long = "<a " + name49 + "x=\"1\" />";
  EXPECT_TRUE(parse(ok.c_str()));
  EXPECT_FALSE(parse(too_long.c_str()));
  EXPECT_FALSE(parse(attr_too_long.c_str()));
}

// Parsing recurses once per level, so the cap also bounds the stack. The root has depth 1, which
// lets exactly XML_MAX_DEPTH elements nest.
TEST(XmlParser, NestingIsCapped) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  const std::string deepest = nested(XML_MAX_DEPTH);
  const std::string too_deep = nested(XML_MAX_DEPTH + 1);
  const std::string hostile = nested(100000);
  EXPECT_TRUE(parse(deepest.c_str()));
  EXPECT_FALSE(parse(too_deep.c_str()));
  EXPECT_FALSE(parse(hostile.c_str()));
}

// The second parse returns before it replaces the source pointer, so the first tree stays usable.
TEST(XmlParser, ADocumentTakesOneRoot) {
  Doc doc = parse("<a />");
  ASSERT_TRUE(doc);
  EXPECT_EQ(XML_ParseBuffer(doc.get(), "<b />", SIZE_MAX), 1);
  EXPECT_EQ(std::wstring(XML_GetRootElement(doc.get())->name), L"a");
}

// Attributes and child elements share one sibling list, so a single walk shows the order of the
// source. ParseItems takes attributes anywhere among the items, which is why y may follow d.
TEST(XmlParser, KeepsDocumentOrderAndStrayAttributes) {
  // "<b=..." inside an element is an attribute of that element; the rest of
  // the tag is skipped.
  Doc doc = parse("<a x=\"1\"><c /><b=\"2\" ignored stuff><d /> y=\"3\" </a>");
  ASSERT_TRUE(doc);
  std::wstring order;
  for (_XML_NODE *n = XML_GetRootElement(doc.get())->first_child; n; n = n->next_sibling)
    order += std::wstring(n->name) + (n->type == XML_NODE_ATTRIBUTE ? L"@ " : L" ");
  EXPECT_EQ(order, L"x@ c b@ d y@ ");
}

// In d, "oops" is read as an attribute name that ends at '<' instead of '='. By then b and c are
// complete, but they hang below a, which is released whole, and the handle can parse again.
TEST(XmlParser, AFailedParseLeavesNoElement) {
  Doc doc = make_doc();
  EXPECT_EQ(XML_ParseBuffer(doc.get(), "<a x=\"1\"><b><c /></b><d>oops</d></a>", SIZE_MAX), 1);
  EXPECT_EQ(XML_GetRootElement(doc.get()), nullptr);
  EXPECT_EQ(XML_ParseBuffer(doc.get(), "<a />", SIZE_MAX), 0);
}

namespace {

struct ValueCase {
  const char *raw;         // between the quotes
  const wchar_t *decoded;  // none: unreadable
};

// Five and six byte sequences are accepted: F8 88 80 80 80 carries 8 shifted left by 18 bits,
// which is 200000 hex. A byte that cannot start a sequence reads as a space, while a sequence cut
// short makes the whole value unreadable.
const ValueCase kValueCases[] = {
    {"&lt;&#65;&#x42;&COPY;", L"<AB\u00a9"},
    {"&AMP;&gt;&apos;&quot;&nbsp;&reg;&#X4a;", L"&>'\" \u00aeJ"},
    {"a\r\nb\tc", L"ab c"},
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", L"\u00e9\u20ac\U0001F600"},
    {"\xF8\x88\x80\x80\x80|\xFC\x84\x80\x80\x80\x80", L"\x200000|\x4000000"},
    {"x\x80y\xFEz\xFF", L"x y z "},
    {"&bogus;", nullptr},
    {"&#x4G;", nullptr},
    {"&#65", nullptr},
    {"&#;", nullptr},
    {"&#x;", nullptr},
    {"&#12a;", nullptr},
    {"&#x80000000;", nullptr},
    {"&averylong;", nullptr},
    {"&", nullptr},
    {"\xC3", nullptr},
    {"\xC3"
     "A",
     nullptr},
    {"\xE2\x82", nullptr},
};

}  // namespace

TEST(XmlParser, ValuesDecodeOnReading) {
  for (const ValueCase &c : kValueCases) {
    // The document keeps pointing into this string, so it has to outlive doc.
    const std::string text = std::string("<a v=\"") + c.raw + "\" />";
    Doc doc = parse(text.c_str());
    ASSERT_TRUE(doc) << c.raw;
    EXPECT_EQ(attr(doc.get(), XML_GetRootElement(doc.get()), L"v"),
              c.decoded ? c.decoded : L"<none>")
        << c.raw;
  }
}

TEST(XmlParser, ParsingWithCopyDropsTheText) {
  std::string text = "<?xml version=\"1.0\"?><r a=\"&lt;1\"><c b=\"2\" /></r>";
  Doc doc = make_doc();
  ASSERT_EQ(XML_ParseBufferEx(doc.get(), text.c_str(), text.size(), 1), 0);
  // Overwriting the text shows that the copied values no longer depend on it.
  text.assign(text.size(), 'x');
  _XML_NODE *root = XML_GetRootElement(doc.get());
  EXPECT_EQ(attr(doc.get(), root, L"a"), L"<1");
  EXPECT_EQ(attr(doc.get(), XML_FindChildElement(root, L"c", nullptr), L"b"), L"2");
  EXPECT_EQ(XML_ParseBufferEx(doc.get(), "<again />", SIZE_MAX, 1), 1);
  Doc bad = make_doc();
  // The temporary document fails to parse here, so no root is ever made in the target.
  EXPECT_EQ(XML_ParseBufferEx(bad.get(), "<r>x</r>", SIZE_MAX, 1), 1);
  EXPECT_EQ(XML_GetRootElement(bad.get()), nullptr);
}
