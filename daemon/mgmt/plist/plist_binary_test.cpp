/*
 * Feeds the binary reader, through PListParser::parse(), documents assembled byte by byte.
 * Bplist() supplies the header, offset table and trailer, so a case spells out only its objects
 * and refers to them by their position in the list. Accepted documents are compared through the
 * XML or JSON written from the parsed value or by walking it, and refused ones must throw
 * parse_exception. Chain() and Doubling() generate graphs on either side of the nesting and value
 * caps.
 */
#include "daemon/mgmt/plist/plist_binary.h"

#include <gtest/gtest.h>

#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/mgmt/plist/plist_writer.h"

namespace {

// Writes the low size bytes of value, most significant first. A size of 0 writes nothing, which
// the case with offset size 0 depends on.
void PutBig(std::string *out, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// A document of the given objects, in order, with the top object's index.
std::string Bplist(const std::vector<std::string> &objects, uint64_t top, int ref_size = 1,
                   int offset_size = 2) {
  std::string doc = "bplist00";
  std::vector<size_t> offsets;
  for (const std::string &object : objects) {
    // The length before appending is the offset at which this object will start.
    offsets.push_back(doc.size());
    doc += object;
  }
  const size_t table = doc.size();
  for (size_t offset : offsets) PutBig(&doc, offset, offset_size);
  // The trailer is 32 bytes: six zeros, the two sizes at offsets 6 and 7, then three fields of
  // eight bytes.
  doc.append(6, '\0');
  doc.push_back(static_cast<char>(offset_size));
  doc.push_back(static_cast<char>(ref_size));
  PutBig(&doc, objects.size(), 8);
  PutBig(&doc, top, 8);
  PutBig(&doc, table, 8);
  return doc;
}

// Takes int, so bytes from 0x80 up need no cast where char is signed.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string Json(const std::string &document) { return plist_to_json(PListParser::parse(document)); }

std::string XmlBody(const std::string &document) {
  std::string xml = plist_to_xml(PListParser::parse(document), false);
  const std::string head = "<plist version=\"1.0\">";
  size_t at = xml.find(head) + head.size();
  // The 8 characters cut from the end are the closing plist tag.
  return xml.substr(at, xml.size() - at - 8);
}

// The high half of a marker is the kind and the low half a count or size, so 11 01 00 is a
// two-byte integer, 256. Both dictionary cases with two entries list the keys first: one comes
// back sorted, ak before k, and the other repeats k and keeps true, the later value.
TEST(PListBinaryReader, ReadsObjects) {
  const struct {
    std::string document;
    const char *xml;
  } cases[] = {
      {Bplist({Bytes({0x09})}, 0), "<true/>"},
      {Bplist({Bytes({0x08})}, 0), "<false/>"},
      {Bplist({Bytes({0x10, 0x05})}, 0), "<integer>5</integer>"},
      {Bplist({Bytes({0x11, 0x01, 0x00})}, 0), "<integer>256</integer>"},
      {Bplist({Bytes({0x12, 0x00, 0x01, 0x00, 0x00})}, 0), "<integer>65536</integer>"},
      {Bplist({Bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF})}, 0), "<integer>4294967295</integer>"},
      {Bplist({Bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}, 0), "<integer>-1</integer>"},
      {Bplist({Bytes({0x5F, 0x10, 0x14}) + std::string(20, 'z')}, 0),
       "<string>zzzzzzzzzzzzzzzzzzzz</string>"},
      {Bplist({Bytes({0x62, 0x00, 0x41, 0x00, 0xE9})}, 0), "<string>A\xc3\xa9</string>"},
      {Bplist({Bytes({0x61, 0x20, 0xAC})}, 0), "<string>\xe2\x82\xac</string>"},
      {Bplist({Bytes({0x43, 'a', 'b', 'c'})}, 0), "<data>YWJj</data>"},
      {Bplist({Bytes({0x4F, 0x10, 0x00})}, 0), "<data/>"},
      {Bplist({Bytes({0x50})}, 0), "<string/>"},
      {Bplist({Bytes({0xA1, 0x01}), Bytes({0x80, 0x07})}, 0), "<array><array/></array>"},
      {Bplist({Bytes({0xA2, 0x01, 0x01}), Bytes({0x51, 'x'})}, 0),
       "<array><string>x</string><string>x</string></array>"},
      {Bplist({Bytes({0xD2, 0x01, 0x02, 0x03, 0x03}), Bytes({0x51, 'k'}), Bytes({0x62, 0x00, 'a', 0x00, 'k'}),
               Bytes({0x09})},
              0),
       "<dict><key>ak</key><true/><key>k</key><true/></dict>"},
      {Bplist({Bytes({0xD2, 0x01, 0x01, 0x02, 0x03}), Bytes({0x51, 'k'}), Bytes({0x08}), Bytes({0x09})}, 0),
       "<dict><key>k</key><true/></dict>"},
      {Bplist({Bytes({0xA1, 0x00, 0x01}), Bytes({0x09})}, 0, 2), "<array><true/></array>"},
  };
  for (const auto &c : cases) EXPECT_EQ(XmlBody(c.document), c.xml) << c.xml;
}

// Makes levels - 1 arrays, each holding a two-byte reference to the next object, and a boolean at
// the end. Chain(3) is A1 00 01, A1 00 02, 09. The boolean sits at depth levels - 1, so
// kPListMaxDepth levels are the most that pass.
std::string Chain(size_t levels) {
  std::vector<std::string> objects;
  for (size_t i = 0; i + 1 < levels; ++i) {
    std::string array = Bytes({0xA1});
    PutBig(&array, i + 1, 2);
    objects.push_back(array);
  }
  objects.push_back(Bytes({0x09}));
  return Bplist(objects, 0, 2);
}

// Every array references the next one twice: 2^levels values from a few
// hundred bytes.
std::string Doubling(size_t levels) {
  // Counting the arrays as well, the graph expands to 2^(levels + 1) - 1 values: 8191 for 12
  // levels, and 67108863 for 25, far over the cap of 1000000. References are one byte, so levels
  // must stay below 256.
  std::vector<std::string> objects;
  for (size_t i = 0; i < levels; ++i) objects.push_back(Bytes({0xA2, int(i + 1), int(i + 1)}));
  objects.push_back(Bytes({0x09}));
  return Bplist(objects, 0);
}

TEST(PListBinaryReader, RefusesMalformedDocuments) {
  // These 43 bytes are the base for the patched cases: the marker at 8, its offset at 9 and 10,
  // and the trailer from 11. So size - 33 is the low byte of the offset, size - 34 its high byte,
  // and size - 4 the highest of the four bytes read for the table position.
  std::string valid = Bplist({Bytes({0x09})}, 0);
  std::string padded = valid;
  // The extra byte goes between table and trailer, so the table no longer ends where the trailer
  // starts.
  padded.insert(valid.size() - 32, 1, '\0');
  std::string wrong_header = valid;
  wrong_header[7] = '1';
  // A case should break one rule and keep the others. With offset sizes 0 and 5, for instance, the
  // table still ends at the trailer, so only the range test can refuse them. The cases running
  // past the objects claim more than they hold: 55 'a' promises five characters and has one.
  const struct {
    const char *what;
    std::string document;
  } cases[] = {
      {"39 bytes", std::string("bplist00") + std::string(31, '\0')},
      {"header", wrong_header},
      {"table not at trailer", padded},
      {"top index = count", Bplist({Bytes({0x09})}, 1)},
      {"offset size 0", Bplist({Bytes({0x09})}, 0, 1, 0)},
      {"offset size 5", Bplist({Bytes({0x09})}, 0, 1, 5)},
      {"reference size 0", Bplist({Bytes({0xA1, 0x01}), Bytes({0x09})}, 0, 0)},
      {"reference size 5", Bplist({Bytes({0xA1, 0, 0, 0, 0, 1}), Bytes({0x09})}, 0, 5)},
      {"offset into the header", [] { auto d = Bplist({Bytes({0x09})}, 0); d[d.size() - 33] = 2; return d; }()},
      {"offset into the table", [] { auto d = Bplist({Bytes({0x09})}, 0); d[d.size() - 33] = 9; return d; }()},
      {"offset past the document", [] { auto d = Bplist({Bytes({0x09})}, 0); d[d.size() - 34] = 0x7F; return d; }()},
      {"table position past the document", [] { auto d = Bplist({Bytes({0x09})}, 0); d[d.size() - 4] = 0x7F; return d; }()},
      {"string past the objects", Bplist({Bytes({0x55, 'a'})}, 0)},
      {"utf-16 past the objects", Bplist({Bytes({0x62, 0x00, 0x41, 0x00})}, 0)},
      {"data count past the objects", Bplist({Bytes({0x4F, 0x12, 0x7F, 0xFF, 0xFF, 0xFF})}, 0)},
      {"count integer cut short", Bplist({Bytes({0x5F, 0x13, 0x00})}, 0)},
      {"count not an integer", Bplist({Bytes({0x5F, 0x51, 'a'})}, 0)},
      {"integer past the objects", Bplist({Bytes({0x13, 0x01})}, 0)},
      {"16-byte integer", Bplist({Bytes({0x14}) + std::string(16, '\0')}, 0)},
      {"real", Bplist({Bytes({0x23, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})}, 0)},
      {"date", Bplist({Bytes({0x33, 0x41, 0xC0, 0, 0, 0, 0, 0, 0})}, 0)},
      {"null", Bplist({Bytes({0x00})}, 0)},
      {"fill", Bplist({Bytes({0x0F})}, 0)},
      {"set", Bplist({Bytes({0xC1, 0x01}), Bytes({0x09})}, 0)},
      {"dictionary key not a string", Bplist({Bytes({0xD1, 0x01, 0x01}), Bytes({0x10, 0x01})}, 0)},
      {"reference out of range", Bplist({Bytes({0xA1, 0x05}), Bytes({0x09})}, 0)},
      {"references past the objects", Bplist({Bytes({0xAF, 0x12, 0x00, 0x10, 0x00, 0x00})}, 0)},
      {"dictionary values past the objects", Bplist({Bytes({0xD2, 0x01, 0x01})}, 0)},
      {"refused element", Bplist({Bytes({0xA2, 0x01, 0x02}), Bytes({0x09}), Bytes({0x00})}, 0)},
      {"array contains itself", Bplist({Bytes({0xA1, 0x00})}, 0)},
      {"dictionary contains itself", Bplist({Bytes({0xD1, 0x01, 0x00}), Bytes({0x51, 'k'})}, 0)},
      {"indirect cycle", Bplist({Bytes({0xA1, 0x01}), Bytes({0xA1, 0x00})}, 0)},
      {"nesting past the cap", Chain(kPListMaxDepth + 1)},
      {"shared references expanding past the value cap", Doubling(25)},
  };
  for (const auto &c : cases) {
    try {
      PListParser::parse(c.document);
      ADD_FAILURE() << c.what << " accepted";
    } catch (const PListParser::parse_exception &e) {
      // The text is the same for each refusal, so what names the case in a failure. An exception
      // of another type is not caught and fails the test.
      EXPECT_STREQ(e.what(), "PListParser::parse_exception") << c.what;
    }
  }
}

TEST(PListBinaryReader, AcceptsNestingAndSharingWithinTheCaps) {
  // Exactly at the cap; one level more is among the refused cases.
  EXPECT_NE(XmlBody(Chain(kPListMaxDepth)).find("<true/>"), std::string::npos);
  PListNode value = PListParser::parse(Doubling(12));
  size_t depth = 0;
  // Follows the second reference, to show that a shared object is built in full there too. The
  // walk passes 12 arrays and stops at the boolean.
  for (const PListNode *node = &value; node->type == PLIST_ARRAY; node = &node->array[1]) ++depth;
  EXPECT_EQ(depth, 12u);
}

TEST(PListBinaryReader, JsonOfBinaryDocument) {
  EXPECT_EQ(Json(Bplist({Bytes({0xA0})}, 0)), "{\n\t\"type\": \"array\",\n\t\"value\": [\n\n\t]\n}\n");
}

}  // namespace
