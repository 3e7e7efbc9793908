/*
 * Exercises the property-list reader and writer together: texts go through PListParser::parse or
 * straight into the SAX handler, and values go out through plist_to_xml, whose text is then
 * checked. Expected faults are held as message texts, since the reader throws both parse_exception
 * and plain strings. Two tests look beyond results: one listens on a loopback port to see that
 * parsing makes no connection, the other, built only where FREED_COPIES_WATCHABLE is defined,
 * watches freed memory for secrets.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/SAX/AttributesImpl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "daemon/mgmt/plist/plist_base64.h"
#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/mgmt/plist/plist_writer.h"
#include "daemon/mgmt/plist/plist_xml_reader.h"
#include "platform/freed_copies_testutil.h"

namespace {

// Kept apart from Doc because the writer's declaration names an encoding and ends in a line feed,
// unlike the one Doc puts before its input.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string Doc(const std::string &body) { return "<?xml version=\"1.0\"?><plist>" + body + "</plist>"; }

// The text of whatever the reader throws, or "" when it succeeds.
std::string ParseError(const std::string &text) {
  try {
    PListParser::parse(text);
  } catch (const PListParser::parse_exception &e) {
    // The prefix tells a parse_exception from a plain string, so a table entry fixes the kind of
    // fault as well as its message.
    return std::string("parse_exception: ") + e.what();
  } catch (const char *message) {
    return message;
  }
  return "";
}

// The entries cover a key outside a dict, a value inside a scalar, a value without a waiting key,
// and an inner plist end while values are open. The last two are not well formed, so the XML
// library itself refuses them.
TEST(PListXmlReader, StructureErrors) {
  const struct {
    const char *body;
    const char *error;
  } cases[] = {
      {"<array><key>a</key></array>", "Bad XML parser state"},
      {"<key>a</key>", "Bad XML parser state"},
      {"<string><integer>1</integer></string>", "Unsupported parent type"},
      {"<true><false/></true>", "Unsupported parent type"},
      {"<dict><string>x</string></dict>", "XML: Dict has a child without a key"},
      {"<dict><key>a</key><other/><string>x</string></dict>", "XML: Dict has a child without a key"},
      {"<array><plist></plist></array>", "XML: Invalid state when end of plist reached"},
      {"<dict><key>a</key><plist/></dict>", "XML: Invalid state when end of plist reached"},
      {"<array", "parse_exception: SAXParseException"},
      {"<array></dict>", "parse_exception: SAXParseException"},
  };
  for (const auto &c : cases) EXPECT_EQ(ParseError(Doc(c.body)), c.error) << c.body;
}

// Element ends that no well-formed document reaches through the starts
// above, driven on the handler itself.
TEST(PListXmlReader, HandlerRejectsEndsWithoutMatchingValue) {
  const struct {
    const char *open;  // element started first, or nullptr
    const char *end;
    const char *error;
  } cases[] = {
      {nullptr, "integer", "XML: Top is not an integer"},
      {"string", "data", "XML: Top is not a data"},
      {"array", "date", "XML: Top is not a date"},
      {"dict", "real", "XML: Top is not a real"},
      {"integer", "string", "XML: Top is not a string"},
      {nullptr, "dict", "XML: Stack pop requested while stack empty"},
      {nullptr, "true", "XML: Stack pop requested while stack empty"},
  };
  Poco::XML::AttributesImpl none;
  for (const auto &c : cases) {
    // A value left open by one case would change the state the next one meets, so the handler is
    // not shared.
    PListParserXMLParser handler;
    if (c.open) handler.startElement("", c.open, c.open, none);
    try {
      handler.endElement("", c.end, c.end);
      ADD_FAILURE() << c.end << " accepted";
    } catch (const char *message) {
      EXPECT_STREQ(message, c.error);
    }
  }
}

TEST(PListXmlReader, NestingPastTheCapIsRefused) {
  std::string deep;
  for (size_t i = 0; i < kPListMaxDepth; ++i) deep += "<array>";
  for (size_t i = 0; i < kPListMaxDepth; ++i) deep += "</array>";
  EXPECT_EQ(ParseError(Doc(deep)), "");
  // One array more than the cap. The plist element opens no value and does not count towards the
  // depth.
  EXPECT_EQ(ParseError(Doc("<array>" + deep + "</array>")), "parse_exception: XML: Nesting too deep");
}

TEST(PListParse, RefusesUnknownBeginningsAndOversizedDocuments) {
  // The fourth and fifth texts hold a complete document behind a space or a UTF-8 byte order mark,
  // and are refused all the same.
  for (const std::string text : {"", "bpl", "<?x", " <?xml version=\"1.0\"?><plist/>",
                                 "\xef\xbb\xbf<?xml version=\"1.0\"?><plist/>", "{\"a\":1}"})
    EXPECT_EQ(ParseError(text), "parse_exception: PListParser::parse_exception") << text;
  // The string alone fills kPListMaxDocument, so the tags around it push the text past the limit.
  std::string big = Doc("<string>" + std::string(kPListMaxDocument, 'x') + "</string>");
  EXPECT_EQ(ParseError(big), "parse_exception: PListParser::parse_exception");
}

TEST(PListXmlReader, ReadsValues) {
  PListNode empty = PListParser::parse(Doc(""));
  EXPECT_EQ(empty.type, PLIST_ARRAY);
  EXPECT_TRUE(empty.array.empty());
  EXPECT_EQ(PListParser::parse(Doc("<integer>1</integer><string>second</string>")).text, "second");

  PListNode v = PListParser::parse(Doc(
      "<dict>"
      "<key>dup</key><integer>1</integer><key>dup</key><integer>2</integer>"
      "<key>lost</key><key>kept</key><true/>"
      "<key>blank</key><integer> 42</integer>"
      "<key>tail</key><integer>12ab</integer>"
      "<key>none</key><integer>abc</integer>"
      "<key>neg</key><integer>-9223372036854775808</integer>"
      "<key>exp</key><real>1.5e3</real>"
      "<key>spaces</key><string>  sp  </string>"
      "<key>a&amp;b</key><string><![CDATA[<raw>]]></string>"
      "<key>data</key><data>aGVs\n  bG8=</data>"
      "<key>date</key><date>2001-12-17T09:30:47Z</date>"
      "<key>bad date</key><date>2001-12-17</date>"
      "<key>ns</key><p:false xmlns:p=\"urn:x\"/>"
      "</dict>"));
  ASSERT_EQ(v.type, PLIST_DICT);
  EXPECT_EQ(v.dict["dup"].integer, 2);
  EXPECT_EQ(v.dict.count("lost"), 0u);
  EXPECT_TRUE(v.dict["kept"].flag);
  EXPECT_EQ(v.dict["blank"].integer, 42);
  EXPECT_EQ(v.dict["tail"].integer, 12);
  EXPECT_EQ(v.dict["none"].integer, 0);
  EXPECT_EQ(v.dict["neg"].integer, INT64_MIN);
  EXPECT_EQ(v.dict["exp"].real, 1500.0);
  EXPECT_EQ(v.dict["spaces"].text, "  sp  ");
  EXPECT_EQ(v.dict["a&b"].text, "<raw>");
  EXPECT_EQ(v.dict["data"].type, PLIST_DATA);
  EXPECT_EQ(v.dict["data"].text, "hello");
  EXPECT_EQ(v.dict["date"].date, 1008581447);
  EXPECT_EQ(v.dict["bad date"].date, 0);
  // The reader goes by the local name, so a namespace prefix does not matter.
  EXPECT_EQ(v.dict["ns"].type, PLIST_BOOL);
  EXPECT_FALSE(v.dict["ns"].flag);
}

TEST(PListXmlWriter, WritesTheDocumentExactly) {
  PListNode value;
  value.type = PLIST_DICT;
  plist_dict_set_integer(value.dict, "a", 1);
  plist_array_add_bool(plist_dict_child_array(value.dict, "b"), true);
  EXPECT_EQ(plist_to_xml(value, false),
            kDecl +
                "<plist version=\"1.0\"><dict><key>a</key><integer>1</integer><key>b</key>"
                "<array><true/></array></dict></plist>");
  EXPECT_EQ(PListXMLWriter().write(value), plist_to_xml(value, false));
  EXPECT_EQ(plist_to_xml(value, true).substr(kDecl.size(), 10), "<!DOCTYPE ");
  EXPECT_EQ(PListBinaryWriter().write(value), "");
}

// Each value is the root of its own document. A raw hi is encoded to aGk= on the way out, while
// text already in base64 passes unchanged. A date before the epoch is written as the epoch.
TEST(PListXmlWriter, WritesScalars) {
  const struct {
    PListNode value;
    const char *xml;
  } cases[] = {
      {[] { PListNode n; n.type = PLIST_REAL; n.real = 0.1; return n; }(), "<real>0.100000</real>"},
      {[] { PListNode n; n.type = PLIST_INTEGER; n.integer = -5; return n; }(), "<integer>-5</integer>"},
      {[] { PListNode n; n.type = PLIST_DATE; n.date = -1; return n; }(), "<date>1970-01-01T00:00:00Z</date>"},
      {[] { PListNode n; n.type = PLIST_DATE; n.date = 0; return n; }(), "<date>1970-01-01T00:00:00Z</date>"},
      {[] { PListNode n; n.type = PLIST_DATE; n.date = 4102444800; return n; }(), "<date>2100-01-01T00:00:00Z</date>"},
      {[] { PListNode n; n.type = PLIST_STRING; return n; }(), "<string/>"},
      {[] { PListNode n; n.type = PLIST_STRING; n.text = "a<&>\"\t\n"; return n; }(), "<string>a&lt;&amp;&gt;&quot;\t\n</string>"},
      {[] { PListNode n; n.type = PLIST_DATA; n.text = "hi"; return n; }(), "<data>aGk=</data>"},
      {[] { PListNode n; n.type = PLIST_DATA_BASE64; n.text = "aGk="; return n; }(), "<data>aGk=</data>"},
      {[] { PListNode n; n.type = PLIST_DICT; plist_dict_set_bool(n.dict, "x<y", false); return n; }(), "<dict><key>x&lt;y</key><false/></dict>"},
      {PListNode(), "<array/>"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(plist_to_xml(c.value, false), kDecl + "<plist version=\"1.0\">" + c.xml + "</plist>");
  }
}

TEST(PListXmlWriter, RefusesUnknownTypesAndControlBytes) {
  PListNode bad;
  bad.type = PLIST_DICT;
  // Type 9 is one above the highest known code. It sits inside a nested dict, so the check has to
  // hold in the recursion and not just at the root.
  plist_dict_child_dict(bad.dict, "inner")["x"].type = 9;
  try {
    plist_to_xml(bad, false);
    ADD_FAILURE() << "type 9 written";
  } catch (const char *message) {
    EXPECT_STREQ(message, "XML: Unknown node type");
  }
  PListNode control;
  control.type = PLIST_STRING;
  control.text = "a\x01";
  EXPECT_THROW(plist_to_xml(control, false), Poco::Exception);
}

TEST(PListXmlWriter, OutputReadsBackToTheSameValue) {
  PListNode value;
  value.type = PLIST_DICT;
  plist_dict_set_string(value.dict, "s", "\xc3\xa9t\xc3\xa9 & <more>");
  plist_dict_set_date(value.dict, "d", 1008581447);
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end.
  plist_dict_set_data(value.dict, "b", std::string("\0\xff", 2));
  plist_dict_set_integer(value.dict, "i", INT64_MAX);
  PListNode back = PListParser::parse(plist_to_xml(value, true));
  // Comparing the two written forms covers keys, types and contents at once. Reading the form with
  // the document type line also shows that the reader accepts that line.
  EXPECT_EQ(plist_to_xml(back, false), plist_to_xml(value, false));
}

// A document type and entities that name a local file and an address on
// loopback: the reader opens neither.
TEST(PListXmlReader, NeverOpensExternalEntities) {
  char path[] = "/tmp/plist_xml_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "SECRET", 6), 6);
  close(fd);

  // Not blocking, so the accept at the end returns at once instead of waiting for a connection
  // that should not come.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  // The port was left at 0 for the kernel to choose; the chosen one is read back for the addresses
  // below.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // Names outside resources in several ways: as the external subset, as general entities for the
  // file and the web address, and as a parameter entity that is referenced on the spot.
  const std::string prolog = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist SYSTEM \"" + url +
                             "/plist.dtd\" [\n<!ENTITY file SYSTEM \"file://" + path +
                             "\">\n<!ENTITY web SYSTEM \"" + url +
                             "/entity\">\n<!ENTITY % remote SYSTEM \"" + url + "/params\">\n%remote;\n]>\n";
  // Declared only: the document reads normally.
  EXPECT_EQ(PListParser::parse(prolog + "<plist><string>x</string></plist>").text, "x");
  // Referenced: the document is refused rather than the entity fetched.
  for (const char *reference : {"&file;", "&web;"}) {
    EXPECT_EQ(ParseError(prolog + "<plist><string>[" + reference + "]</string></plist>"),
              "parse_exception: SAXParseException")
        << reference;
  }
  // The kernel completes connections into the backlog by itself, so a single attempt by any of the
  // three parses would wait here and make accept succeed.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  close(listener);
  unlink(path);
}

#ifdef FREED_COPIES_WATCHABLE
TEST(PListXmlWriter, WritingAndFreeingADocumentLeaveNoCopyOfItsTexts) {
  // Short texts can sit inside the string object itself and never pass through a heap block of
  // their own.
  const std::string secret = "a secret long enough for the heap 0123456789";
  PListNode *document = new PListNode;
  document->type = PLIST_DICT;
  plist_dict_set_string(document->dict, "UploadPassword", secret);
  PListNode data;
  data.type = PLIST_DATA;
  data.text = "key bytes: " + secret;
  plist_dict_set(document->dict, "Data", data);
  const std::string encoded = base64_encode_string(data.text);
  // The data value goes out as base64: its encoded form is watched too.
  for (const std::string *watched : {&secret, &encoded}) {
    // Copied before the watch starts, so just the writing and the freeing are observed. The second
    // round needs a copy of its own because the first is freed.
    PListNode *copy = new PListNode(*document);
    freed_copies::Watch watch(*watched);
    std::string text = plist_to_xml(*copy, false);
    // Without this, a text that was never written would pass the count below.
    EXPECT_NE(text.find(*watched), std::string::npos);
    // The returned text is the caller's to wipe; its whole capacity is cleared, not just the used
    // length.
    explicit_bzero(text.data(), text.capacity());
    plist_ptr_free(&copy);
    EXPECT_EQ(watch.Copies(), 0) << *watched;
  }
  plist_ptr_free(&document);
}
#endif

}  // namespace
