// Header fields: address items, comments, problem bits, MIME parameters and
// the Received checksums, one table over small header sections.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/protect/mail/antispam/mail_parser.h"

namespace {

// Feeds the parser from a string in memory. Read reports success even at the end of the text,
// where it hands over zero bytes; Fill takes a zero count as the end of the data.
class TextContainer : public AsDataContainer {
 public:
  explicit TextContainer(std::string text) : text_(std::move(text)) {}
  bool Read(void *buffer, u32 length, u32 *read) override {
    // pos_ grows by no more than what is left, so this subtraction cannot wrap, and a request
    // longer than the remainder is answered with a short count.
    size_t n = std::min(static_cast<size_t>(length), text_.size() - pos_);
    memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    *read = static_cast<u32>(n);
    return true;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// A null range and an empty one both give "", so checks that must tell them apart look at start
// directly.
std::string Text(const AsRange &range) {
  return range.start ? std::string(range.start, range.end) : std::string();
}

// "A(name|local|domain|kind word)" per address, "G(name)" and "E" for groups.
std::string Items(const AsHeaderField *field) {
  std::string out;
  // A null field skips the loop and gives "", the same result as a field that is present but has
  // no items.
  for (const AsFieldItem *item = field ? field->first_item : nullptr; item; item = item->next) {
    if (!out.empty()) out += ' ';
    if (item->kind == AS_ITEM_ADDRESS) {
      auto *a = static_cast<const AsAddressItem *>(item);
      out += "A(" + Text(a->name) + "|" + Text(a->local) + "|" + Text(a->domain) + "|" +
             std::to_string(a->kind_word) + ")";
    } else if (item->kind == AS_ITEM_GROUP_START) {
      out += "G(" + Text(static_cast<const AsGroupItem *>(item)->name) + ")";
    } else {
      out += "E";
    }
  }
  return out;
}

// One parse and its results. The nodes reached through header() and field() lie in the parser's
// arena, so they must be read before the parser is released or restarted.
struct Section {
  int result = -1;
  AsMailParser parser;
  AsHeaderSection *header() { return parser.root ? parser.root->header : nullptr; }
  AsHeaderField *field(u8 id) { return FindHeader(header(), id); }
  std::string value(u8 id) {
    AsHeaderField *f = field(id);
    return f ? Text(FieldValue(f)) : "<none>";
  }
};

struct FieldCase {
  const char *name;
  std::string text;
  std::function<void(Section &)> check;
  // Runs before Allocate and Parse. Restart leaves the level table alone, so levels set here still
  // hold during the parse.
  std::function<void(AsMailParser &)> levels = [](AsMailParser &p) { p.SetAllLevels(5, 5); };
};

TEST(HeaderFields, Table) {
  const std::vector<FieldCase> cases = {
      {"bare, quoted name with a comma, empty group",
       "To: a@b.example, \"Doe, Jane\" <jane@c.example>, Friends: ;\r\n",
       [](Section &s) {
         EXPECT_EQ(Items(s.field(7)),
                   "A(|a|b.example|5) A(\"Doe, Jane\"|jane|c.example|5) G(Friends) E");
         EXPECT_EQ(s.field(7)->field_flags & 0x10, 0);
       }},
      {"two-word name, angle address, trailing comment",
       "From: John  Q. Public <john@pub.example> (the man)\r\n",
       [](Section &s) {
         // The two blanks after John come out as one in the name, and the trailing comment does
         // not become part of it.
         EXPECT_EQ(Items(s.field(4)), "A(John Q. Public|john|pub.example|2)");
         EXPECT_EQ(s.value(4), "John Q. Public <john@pub.example>");
       }},
      {"folded group with members and a source route",
       "Cc: Team:\r\n x@y.example,\r\n <@relay.example:z@w.example>;\r\n",
       [](Section &s) {
         EXPECT_EQ(Items(s.field(8)), "G(Team) A(|x|y.example|6) A(|z|w.example|6) E");
       }},
      {"semicolon outside a group",
       "From: a@b.example;\r\n",
       [](Section &s) {
         // A well-formed From address has kind word 2, as in the case with the angle address. Here
         // 18 is 2 + 16: the problem adds 16 to the item as well as setting 0x10 in the field and
         // header flags.
         EXPECT_EQ(Items(s.field(4)), "A(|a|b.example|18)");
         EXPECT_TRUE(s.field(4)->field_flags & 0x10);
         EXPECT_TRUE(s.parser.header_flags & 0x10);
       }},
      {"address without domain, then a good one",
       "Reply-To: postmaster, ok@x.example\r\n",
       [](Section &s) { EXPECT_EQ(Items(s.field(6)), "A(|postmaster||20) A(|ok|x.example|4)"); }},
      {"open group and broken angle address",
       "Bcc: G: <a@> \r\nResent-To: x@y <z@w>\r\n",
       [](Section &s) {
         EXPECT_EQ(Items(s.field(9)), "G(G) A(|a||23)");
         EXPECT_TRUE(s.field(9)->field_flags & 0x10);
         // The two addresses share the field's value 10, and the second carries 16 more (26), so
         // the problem is marked on one item and not on its neighbour.
         EXPECT_EQ(Items(s.field(16)), "A(|x|y|10) A(|z|w|26)");
       }},
      {"domain literal and kind 0 fields",
       "Delivered-To: u@[10.0.0.1]\r\nReturn-Path: <>\r\n",
       [](Section &s) {
         EXPECT_EQ(Items(s.field(31)), "A(|u|[10.0.0.1]|0)");
         EXPECT_EQ(s.field(1)->first_item, nullptr);
         EXPECT_TRUE(s.field(1)->field_flags & 0x10);
       }},
      {"addresses need level 4",
       "From: a@b\r\nTo: c@d\r\n",
       [](Section &s) {
         EXPECT_EQ(Items(s.field(4)), "A(|a|b|2)");
         ASSERT_NE(s.field(7), nullptr);
         EXPECT_EQ(s.field(7)->first_item, nullptr);
       },
       [](AsMailParser &p) {
         // The order matters: SetAllLevels overwrites the whole table, so the exception for field
         // 4 has to come after it.
         p.SetAllLevels(3, 3);
         p.SetLevel(4, 4, 4);
       }},
      {"first and further levels",
       "From: a@b\r\nFrom: c@d\r\n",
       [](Section &s) {
         EXPECT_EQ(Items(s.field(4)), "A(|a|b|2)");
         EXPECT_EQ(s.field(4)->next, nullptr);
         // Bit 1 is the one ParseMessage reads as partial, so dropping the second From marks the
         // section as incomplete.
         EXPECT_TRUE(s.header()->flags & 1);
       },
       [](AsMailParser &p) { p.SetLevel(4, 4, 0); }},
      {"upper-case name, blank before the colon, blank inside a name",
       "SUBJECT: s\r\nTo : a@b\r\nX Y: z\r\n",
       [](Section &s) {
         EXPECT_EQ(s.value(12), "s");
         // Masking with 6 looks at two bits at once: a blank before the colon sets just 2, while
         // the blank inside "X Y" below sets both 2 and 4.
         EXPECT_EQ(s.field(7)->field_flags & 6, 2);
         EXPECT_EQ(Text(FieldName(s.field(0))), "X ?");
         EXPECT_EQ(s.field(0)->field_flags & 6, 6);
       }},
      {"unterminated quoted string",
       "Subject: fine\r\nTo: \"open <a@b>\r\n",
       [](Section &s) {
         EXPECT_TRUE(s.field(7)->field_flags & 0x10);
         EXPECT_TRUE(s.parser.header_flags & 0x10);
       }},
      {"quoted pair of CR",
       "To: \"a\\\r\n b\" <a@b>\r\n",
       [](Section &s) { EXPECT_TRUE(s.field(7)->field_flags & 0x08); }},
      {"multipart with quoted boundary, charset dropped",
       "Content-Type: Multipart/Mixed; charset=utf-8; boundary=\"b c\"\r\n",
       [](Section &s) {
         // The shift binds first: 13 << 3 is 104, and with 7 the value is 111. ParseBody splits it
         // again, 111 & 7 giving major type 7 and 111 >> 3 giving subtype 13.
         EXPECT_EQ(s.header()->content_type, 7 | 13 << 3);
         EXPECT_EQ(Text(s.header()->boundary), "b c");
         // Compared through start because Text would turn an absent range into "" and hide the
         // difference.
         EXPECT_EQ(s.header()->name.start, nullptr);
         EXPECT_EQ(s.header()->file_name.start, nullptr);
       }},
      {"boundary without level 2 is pushed but not kept",
       "Content-Type: multipart/mixed; boundary=x\r\n",
       [](Section &s) {
         EXPECT_EQ(s.header()->boundary.start, nullptr);
         EXPECT_NE(s.header()->mime_info & 4, 0);
       },
       [](AsMailParser &p) { p.SetAllLevels(1, 1); }},
      {"malformed Content-Type and Content-Disposition",
       "Content-Type: text\r\nContent-Disposition: ;\r\n",
       [](Section &s) {
         // 0x14 joins 4, which a usable Content-Type sets, and 0x10, which a usable
         // Content-Disposition sets. Neither may appear when both values are malformed.
         EXPECT_EQ(s.header()->mime_info & 0x14, 0);
         EXPECT_TRUE(s.field(35)->field_flags & 0x10);
         EXPECT_TRUE(s.field(42)->field_flags & 0x10);
       }},
      {"disposition with parameters",
       "Content-Disposition: INLINE; filename=report.pdf; size=9\r\n",
       [](Section &s) {
         EXPECT_EQ(s.header()->disposition, 1);
         EXPECT_EQ(Text(s.header()->file_name), "report.pdf");
         EXPECT_TRUE(s.header()->mime_info & 0x10);
       }},
      {"transfer encodings",
       "Content-Transfer-Encoding: (c) Quoted-Printable\r\n",
       [](Section &s) { EXPECT_EQ(s.header()->mime_info >> 5, 4); }},
      {"MIME-Version other than 1.0",
       "MIME-Version: 2.0\r\n",
       [](Section &s) { EXPECT_EQ(s.header()->mime_info & 3, 2); }},
      {"Received checksum is CRC-16/XMODEM of the canonical value",
       "Received: 123456789\r\nReceived: from a (b)\r\n",
       [](Section &s) {
         EXPECT_EQ(s.parser.received_count, 2u);
         // These nine digits are the customary check input for CRC algorithms, so the expected
         // value can be compared with that of an independent implementation.
         EXPECT_EQ(s.parser.received_checksums[0], 0x31C3);
         EXPECT_EQ(s.value(2), "123456789");
         EXPECT_EQ(s.field(2)->next->id, 2);
         EXPECT_EQ(Text(FieldValue(s.field(2)->next)), "from a (b)");
       }},
      {"only five Received checksums",
       "Received: 1\r\nReceived: 2\r\nReceived: 3\r\nReceived: 4\r\nReceived: 5\r\nReceived: 6\r\n",
       [](Section &s) { EXPECT_EQ(s.parser.received_count, 5u); }},
      {"field text needs level 5",
       "Subject: kept\r\nComments: not kept\r\n",
       [](Section &s) {
         EXPECT_EQ(s.value(12), "kept");
         EXPECT_EQ(s.value(21), "");
         EXPECT_EQ(Text(FieldName(s.field(21))), "Comments");
       },
       [](AsMailParser &p) {
         p.SetAllLevels(3, 3);
         p.SetLevel(12, 5, 5);
       }},
  };
  for (const FieldCase &c : cases) {
    // An ASSERT in this loop returns from the test body, so later cases do not run; one inside a
    // check lambda leaves just that lambda.
    SCOPED_TRACE(c.name);
    Section s;
    c.levels(s.parser);
    // The first arena chunk is small at 1024 bytes. A tree that outgrows it takes further chunks,
    // which the release at the end then has to give back as well.
    ASSERT_EQ(s.parser.Allocate(8192, 1024), 0);
    // The added empty line ends the header section, and the text after it gives the message a
    // body.
    TextContainer container(c.text + "\r\nbody\r\n");
    s.result = s.parser.Parse(&container, nullptr);
    ASSERT_EQ(s.result, 0);
    ASSERT_NE(s.header(), nullptr);
    c.check(s);
    // Must come after the check, since it frees the nodes the check reads. It throws if the memory
    // count does not return to zero.
    EXPECT_NO_THROW(s.parser.ReleaseAndCheck());
  }
}

// MIME-Version is examined only in a message's header section, and only
// the top-level message's Received fields are summed.
TEST(HeaderFields, PartSectionsIgnoreMimeVersionAndReceived) {
  AsMailParser parser;
  parser.SetAllLevels(5, 5);
  ASSERT_EQ(parser.Allocate(8192, 1024), 0);
  TextContainer container(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nMIME-Version: 1.0\r\n"
      "Received: x\r\n\r\none\r\n--b--\r\n");
  ASSERT_EQ(parser.Parse(&container, nullptr), 0);
  auto *multipart = static_cast<AsMultipart *>(parser.root->body);
  // first_part is the preamble node, which exists even though no text precedes the first
  // delimiter, so the real part is the next one.
  AsHeaderSection *part = multipart->first_part->next->header;
  ASSERT_NE(part, nullptr);
  // The low two bits hold the MIME version result, and zero means that no version was recorded,
  // although the part has a valid MIME-Version line.
  EXPECT_EQ(part->mime_info & 3, 0);
  EXPECT_EQ(parser.received_count, 0u);
  EXPECT_NO_THROW(parser.ReleaseAndCheck());
}

}  // namespace
