/*
 * Checks ASN1 elements, the OID and number helpers and StringHolder against literal expected
 * values. Elements are either built child by child or parsed from hex, then compared through their
 * hex encoding, child counts and decoded values. The stale flag links the two directions: once it
 * is set, the next encoding is rebuilt from the children instead of the stored bytes. Tables of
 * cases cover the edges of length headers, OID parts and number ranges, with failing input beside
 * input that just fits.
 */
#include "transport/crypto/asn1.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "transport/crypto/asn1_number.h"
#include "transport/crypto/test_util.h"

using crypto_test::bytes_hex;
using crypto_test::to_hex;

namespace {

// GetEncoding can rebuild a stale element and clear its flag, so the element is taken by non-const
// reference.
std::string encode(ASN1 &element) { return to_hex(element.GetEncoding()); }

TEST(Asn1Build, LeafEncodings) {
  ASN1 null(ASN1_TAG_NULL);
  EXPECT_EQ(encode(null), "0500");
  // A leaf has no children to parse, so it counts as expanded from the start.
  EXPECT_TRUE(null.IsExpanded());
  EXPECT_FALSE(null.IsStale());
  std::vector<u8> digest(20, 0xAB);
  ASN1 octets(ASN1_TAG_OCTET_STRING, digest.data(), 20);
  // 0x14 is the content length, 20.
  EXPECT_EQ(encode(octets), "0414" + to_hex(digest.data(), 20));
  EXPECT_EQ(to_hex(octets.GetContent()), to_hex(digest.data(), 20));
  EXPECT_TRUE(ASN1(ASN1_TAG_EOC).IsIndefinite());
  EXPECT_FALSE(null.IsIndefinite());
}

// The total length depends on the second child's own header, which grows too. With 113 bytes the
// children take 12 + 2 + 113 = 127, the last short-form length. With 240 bytes that child needs a
// 3-byte header, so 12 + 3 + 240 = 255. With 69983 it needs 5 bytes, so 12 + 5 + 69983 = 70000, or
// 0x011170.
TEST(Asn1Build, SequenceLengthHeaderGrowsWithItsContent) {
  // A 12-byte child and one of `second` content bytes make up `content`.
  struct Case {
    long second, content;
    const char *header;
  } cases[] = {{113, 127, "307f"},
               {114, 128, "308180"},
               {240, 255, "3081ff"},
               {241, 256, "30820100"},
               {69983, 70000, "3083011170"}};
  for (const Case &c : cases) {
    std::vector<u8> a(10, 1), b(static_cast<size_t>(c.second), 2);
    ASN1 seq(ASN1_TAG_SEQUENCE);
    ASSERT_TRUE(seq.AddChild(ASN1(ASN1_TAG_OCTET_STRING, a.data(), 10)));
    ASSERT_TRUE(seq.AddChild(ASN1(ASN1_TAG_OCTET_STRING, b.data(), c.second)));
    // Adding a child only marks the parent stale; its length is worked out when the encoding is
    // asked for.
    EXPECT_TRUE(seq.IsStale());
    std::string hex = encode(seq);
    EXPECT_EQ(hex.substr(0, strlen(c.header)), c.header) << c.content;
    // Two hex digits stand for one byte, so both string lengths are halved.
    EXPECT_EQ(static_cast<long>(hex.size()) / 2, c.content + static_cast<long>(strlen(c.header)) / 2);
    EXPECT_EQ(seq.EncodedLength(true), static_cast<long>(hex.size()) / 2);
    // Reading the encoding has refreshed it, which clears the flag.
    EXPECT_FALSE(seq.IsStale());
  }
}

TEST(Asn1Build, DigestInfoAndChildAccess) {
  ByteArray oid;
  ASSERT_TRUE(asn1_oid_from_text("2.16.840.1.101.3.4.2.1", &oid));
  ASN1 id;
  // asn1_oid_from_text yields tag, length and content, so its output can be parsed directly as an
  // element.
  ASSERT_TRUE(id.Parse(oid, false));
  ASN1 algorithm(ASN1_TAG_SEQUENCE);
  algorithm.AddChild(id);
  algorithm.AddChild(ASN1(ASN1_TAG_NULL));
  std::vector<u8> digest(32, 0);
  ASN1 info(ASN1_TAG_SEQUENCE);
  info.AddChild(algorithm);
  info.AddChild(ASN1(ASN1_TAG_OCTET_STRING, digest.data(), 32));
  // The inner sequence holds an 11-byte OID and a 2-byte NULL, 13 bytes or 0x0d. With its header
  // that is 15, and the 34-byte octet string brings the outer length to 49, or 0x31.
  EXPECT_EQ(encode(info), "3031300d060960864801650304020105000420" + std::string(64, '0'));
  EXPECT_EQ(info.GetChildCount(), 2);
  EXPECT_NE(info.GetChild(1, ASN1_TAG_OCTET_STRING), nullptr);
  // A child is returned only when its tag matches the requested one; a wrong tag gives null just
  // as a bad index does.
  EXPECT_EQ(info.GetChild(1, ASN1_TAG_SEQUENCE), nullptr);
  EXPECT_EQ(info.GetChild(2), nullptr);
  EXPECT_EQ(info.GetChild(-1), nullptr);

  // Copies are deep for children and equal by encoding; assignment from a
  // descendant keeps the copy intact.
  ASN1 copy(info);
  EXPECT_TRUE(copy.Equals(info));
  copy.GetChild(0)->AddChild(ASN1(ASN1_TAG_NULL));
  // The new NULL went into a grandchild list, so the outer copy has to be marked stale by hand
  // before Equals compares encodings.
  copy.SetFlags(ASN1_STALE);
  EXPECT_FALSE(copy.Equals(info));
  copy = *copy.GetChild(0);
  // The length is 0x0f: the 11-byte OID plus two NULLs of 2 bytes each.
  EXPECT_EQ(encode(copy), "300f060960864801650304020105000500");
  ASN1 empty, other;
  // Elements without any encoding do not compare equal, not even to each other.
  EXPECT_FALSE(empty.Equals(other));
}

TEST(Asn1Build, InsertChildFillsGaps) {
  ASN1 seq(ASN1_TAG_SEQUENCE);
  EXPECT_FALSE(seq.InsertChild(-1, ASN1(ASN1_TAG_NULL)));
  // Inserting at index 2 of an empty sequence makes three children, the first two being gaps. The
  // insert at 0 then shifts them all up, which gives the count of 4 below.
  ASSERT_TRUE(seq.InsertChild(2, ASN1(ASN1_TAG_NULL)));
  ASSERT_TRUE(seq.InsertChild(0, ASN1(ASN1_TAG_INTEGER, reinterpret_cast<const u8 *>("\x07"), 1)));
  EXPECT_EQ(seq.GetChildCount(), 4);
  // Gaps add no bytes: only the 3-byte INTEGER and the 2-byte NULL are encoded, giving length 5.
  EXPECT_EQ(encode(seq), "300502010705" "00");
}

TEST(Asn1Parse, IndefiniteLength) {
  ASN1 e;
  ASSERT_TRUE(e.Parse(bytes_hex("3080020105" "0000"), true));
  EXPECT_TRUE(e.IsIndefinite());
  // The end-of-contents element is kept as the last child, so one INTEGER gives a count of 2.
  ASSERT_EQ(e.GetChildCount(), 2);
  EXPECT_EQ(e.GetChild(1)->GetTag(), ASN1_TAG_EOC);
  i32 v;
  ASSERT_TRUE(e.GetChild(0)->GetInt32(&v));
  EXPECT_EQ(v, 5);
  // Encoding an indefinite element rebuilt from its children keeps the form.
  e.SetFlags(ASN1_STALE);
  EXPECT_EQ(encode(e), "30800201050000");
}

TEST(Asn1Parse, DefiniteLengthsAndBounds) {
  struct Case {
    const char *hex;
    bool ok;
    long children;
  } cases[] = {
      {"3081020500", true, 1},
      {"308104050000", false, 0},  // content ends past the source
      {"30", false, 0},
      {"3084", false, 0},             // length bytes missing
      {"3084800000000500", false, 0},  // length of 2^31
      {"0401ff", true, 0},
      {"300602010102017f", true, 2},
      {"30050500", false, 0},
      {"30033080", false, 0},  // nested indefinite element without room
  };
  // In the first case 81 02 is a long-form length of 2, so the header takes 3 bytes and the
  // content is one NULL. In "300602010102017f" the 6 content bytes split into two INTEGERs of 3
  // bytes each.
  for (const Case &c : cases) {
    ASN1 e;
    EXPECT_EQ(e.Parse(bytes_hex(c.hex), true), c.ok) << c.hex;
    if (c.ok) {
      // An octet string is not constructed, so it parses successfully with no children.
      EXPECT_EQ(e.GetChildCount(), c.children) << c.hex;
    }
  }
}

TEST(Asn1Parse, NestedElementsAndExpand) {
  // SEQUENCE { SEQUENCE { INTEGER 1, NULL }, OCTET STRING 01 02 }
  ByteArray der = bytes_hex("300b30050201010500040201" "02" "ff");
  ASN1 flat;
  // Without recursion Parse still splits the outermost element into children, but leaves nested
  // ones as plain content. That is why inner exists below and has no children yet.
  ASSERT_TRUE(flat.Parse(der, false));
  EXPECT_EQ(to_hex(flat.GetEncoding()), "300b30050201010500040201" "02");  // trailing byte not part of it
  ASN1 *inner = flat.GetChild(0, ASN1_TAG_SEQUENCE);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->GetChildCount(), 0);
  // Expanding parses the content the child already holds, so the source need not be parsed again.
  ASSERT_TRUE(inner->Expand(false));
  EXPECT_EQ(inner->GetChildCount(), 2);
  EXPECT_TRUE(inner->Expand(false));  // already expanded
  EXPECT_EQ(inner->GetChildCount(), 2);

  SharedRef<ASN1> deep = ASN1::ParseShared(der, true);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->GetChild(0)->GetChildCount(), 2);
  EXPECT_TRUE(deep->GetChild(1)->ContentEquals(2, "\x01\x02"));
  // The header promises 5 bytes and none follow; a failed parse gives an empty reference.
  EXPECT_FALSE(ASN1::ParseShared(bytes_hex("3005"), true));
}

// Each 3080 opens another indefinite element, one level deeper. ParseChildren refuses a depth of
// 64, which 200 levels reach and 10 do not.
TEST(Asn1Parse, RefusesNestingBeyondTheDepthLimit) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "3080";
  ASN1 e;
  EXPECT_FALSE(e.Parse(bytes_hex(deep), true));
  std::string shallow;
  for (int i = 0; i < 10; ++i) shallow += "3080";
  for (int i = 0; i < 10; ++i) shallow += "0000";
  EXPECT_TRUE(e.Parse(bytes_hex(shallow), true));
}

TEST(Asn1Length, ReaderStaysInsideItsInput) {
  u8 short_form[] = {0x05};
  u8 indefinite[] = {0x80};
  u8 long_form[] = {0x82, 0x01, 0x00, 0xAA};
  u8 truncated[] = {0x84, 0x01};
  u8 too_wide[] = {0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  u64 length;
  const u8 *next;
  ASSERT_TRUE(asn1_read_length(short_form, 1, &length, &next));
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(next, short_form + 1);
  ASSERT_TRUE(asn1_read_length(indefinite, 1, &length, &next));
  // 0x80 comes back as a plain value with next one byte on. A real length of 128 is written 81 80
  // and moves next by two, so next tells the two apart.
  EXPECT_EQ(length, 0x80u);
  ASSERT_TRUE(asn1_read_length(long_form, 4, &length, &next));
  EXPECT_EQ(length, 256u);
  // 0x82 announces two length bytes, 01 00, so next points at 0xAA, the first content byte.
  EXPECT_EQ(next, long_form + 3);
  // Four length bytes are announced but only one is there.
  EXPECT_FALSE(asn1_read_length(truncated, 2, &length, &next));
  EXPECT_FALSE(asn1_read_length(long_form, 2, &length, &next));
  // Nine length bytes do not fit a u64, so the reader refuses them although all are present.
  EXPECT_FALSE(asn1_read_length(too_wide, sizeof(too_wide), &length, &next));
  EXPECT_FALSE(asn1_read_length(short_form, 0, &length, &next));
  EXPECT_FALSE(asn1_read_length(nullptr, 1, &length, &next));
}

TEST(Asn1Oid, FromText) {
  struct Case {
    const char *text;
    const char *der;  // nullptr: fails
  } cases[] = {
      {"1.3.14.3.2.26", "06052b0e03021a"},
      {"2.16.840.1.101.3.4.2.1", "0609608648016503040201"},
      {"1.2.840.113549", "06062a864886f70d"},
      {"1.2", "06012a"},
      {"1..2.3", "06022a03"},  // empty parts vanish
      {"1.2.2147483647", "06062a87ffffff7f"},
      {"1.2.2147483648", nullptr},
      {"1.2.-5", nullptr},
      {"1", nullptr},
      {"1.", nullptr},
      {"256.1", nullptr},
      {nullptr, nullptr},
  };
  // The first two parts share a byte: 1.2 gives 40 + 2 = 0x2a. Later parts are split into 7-bit
  // groups: 840 is 6 * 128 + 72, hence 86 48. 2147483647 is the largest part accepted and takes
  // five groups.
  for (const Case &c : cases) {
    ByteArray out;
    bool ok = asn1_oid_from_text(c.text, &out);
    EXPECT_EQ(ok, c.der != nullptr) << (c.text ? c.text : "(null)");
    if (ok && c.der) {
      EXPECT_EQ(to_hex(out), c.der) << c.text;
    }
  }
}

TEST(Asn1Oid, ContentLimit) {
  // 62 parts of two bytes: 1 + 124 = 125 content bytes fit; one more fails.
  std::string text = "1.2";
  // 200 is 1 * 128 + 72, so each part becomes the two bytes 81 48.
  for (int i = 0; i < 62; ++i) text += ".200";
  ByteArray out;
  ASSERT_TRUE(asn1_oid_from_text(text.c_str(), &out));
  // 125 content bytes plus tag and length; a longer content would no longer fit the short length
  // form.
  EXPECT_EQ(out.GetLength(), 127);
  EXPECT_FALSE(asn1_oid_from_text((text + ".1").c_str(), &out));
}

TEST(Asn1Oid, ToText) {
  ASN1 oid(ASN1_TAG_OID, reinterpret_cast<const u8 *>("\x2a\x86\x48\x86\xf7\x0d"), 6);
  u64 length = 0;
  // A null buffer only asks for the length, which leaves out the terminating NUL; the buffer
  // therefore gets length + 1 characters.
  ASSERT_TRUE(oid.GetOidText(static_cast<char *>(nullptr), &length));
  EXPECT_EQ(length, 14u);
  std::vector<char> buf(length + 1);
  ASSERT_TRUE(oid.GetOidText(buf.data(), &length));
  EXPECT_STREQ(buf.data(), "1.2.840.113549");
  u64 small = 13;
  // 14 characters are needed and 13 offered, so nothing is written.
  EXPECT_FALSE(oid.GetOidText(buf.data(), &small));

  wchar_t wide[32];
  length = 31;
  ASSERT_TRUE(oid.GetOidText(wide, &length));
  EXPECT_STREQ(wide, L"1.2.840.113549");
  wchar_t *alloc = static_cast<wchar_t *>(malloc(sizeof(wchar_t)));
  // On success the old pointer is freed and replaced, so it must be null or come from malloc; the
  // caller then owns the new text.
  ASSERT_TRUE(oid.GetOidTextAlloc(&alloc));
  EXPECT_STREQ(alloc, L"1.2.840.113549");
  free(alloc);
  StringHolder holder;
  ASSERT_TRUE(oid.GetOidText(holder));
  EXPECT_TRUE(holder.Equals("1.2.840.113549"));

  // The first byte's arcs: 2.x takes everything from 80 on.
  ASN1 joint(ASN1_TAG_OID, reinterpret_cast<const u8 *>("\x78\x01"), 2);
  // 0x78 is 120. 120 / 40 is 3, capped at 2, which leaves 120 - 80 = 40 for the second number.
  ASSERT_TRUE(joint.GetOidText(holder));
  EXPECT_STREQ(holder.GetStr(), "2.40.1");
  ASN1 empty(ASN1_TAG_OID);
  EXPECT_FALSE(empty.GetOidText(holder));
  std::vector<u8> huge(256, 1);
  ASN1 too_long(ASN1_TAG_OID, huge.data(), 256);
  // 256 bytes is one more than the conversion accepts.
  EXPECT_FALSE(too_long.GetOidText(holder));
}

TEST(Asn1Values, GetInt32) {
  ASN1 e;
  i32 v;
  ASSERT_TRUE(e.Parse(bytes_hex("02020100"), false));
  ASSERT_TRUE(e.GetInt32(&v));
  EXPECT_EQ(v, 256);
  ASSERT_TRUE(e.Parse(bytes_hex("020501020304ff"), false));
  ASSERT_TRUE(e.GetInt32(&v));
  // Five content bytes are shifted through 32 bits, so the leading 01 drops out.
  EXPECT_EQ(static_cast<u32>(v), 0x020304ffu);  // high bytes pushed out
  ASSERT_TRUE(e.Parse(bytes_hex("0401ff"), false));
  // The tag must be INTEGER; the content alone is not enough.
  EXPECT_FALSE(e.GetInt32(&v));
}

TEST(Asn1Numbers, StrtolRules) {
  struct Case {
    const char *text;
    int base, rc;
    i64 value;
    long consumed;
  } cases[] = {
      {"  42x", 10, 0, 42, 4},   {"-17", 10, 0, -17, 3},       {"0x1F", 0, 0, 31, 4},
      {"0x1f", 16, 0, 31, 4},    {"017", 0, 0, 15, 3},         {"zz", 36, 0, 1295, 2},
      {"abc", 10, 0, 0, 0},      {"2147483648", 10, 34, INT32_MAX, 10},
      {"-2147483649", 10, 34, INT32_MIN, 11}, {"5", 1, 22, 0, 0}, {"5", 37, 22, 0, 0},
  };
  for (const Case &c : cases) {
    i32 v = 0;
    char *end = nullptr;
    EXPECT_EQ(asn1_strtol(c.text, &end, c.base, &v), c.rc) << c.text;
    // An invalid base returns before end or v is written, so end is still null and cannot be
    // subtracted from.
    if (c.rc == 22) continue;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
  }
  i64 big;
  // One above the 64-bit maximum: the value is clamped and still stored along with the range code.
  EXPECT_EQ(asn1_strtoll("9223372036854775808", nullptr, 10, &big), 34);
  EXPECT_EQ(big, INT64_MAX);
  EXPECT_EQ(asn1_strtoll(nullptr, nullptr, 10, &big), 22);
  u8 byte;
  // Parsing stops at the dot, and what follows the digits is not an error.
  EXPECT_TRUE(asn1_decimal_to_byte("255.", &byte));
  EXPECT_EQ(byte, 255);
  EXPECT_FALSE(asn1_decimal_to_byte("256", &byte));
  EXPECT_FALSE(asn1_decimal_to_byte("-1", &byte));
}

TEST(StringHolderTest, Operations) {
  StringHolder a;
  EXPECT_FALSE(a.Equals("x"));
  ASSERT_TRUE(a.Set("hello"));
  // The size counts the terminating NUL, so five letters give 6.
  EXPECT_EQ(a.GetSize(), 6u);
  ASSERT_TRUE(a.Reserve(4));  // already large enough: text kept
  EXPECT_STREQ(a.GetStr(), "hello");
  // A caller that needs the old text must copy it before growing the buffer.
  ASSERT_TRUE(a.Reserve(100));  // grown: text not kept
  EXPECT_STREQ(a.GetStr(), "");
  a.Set("abc");
  StringHolder b(a), c;
  // Both the copy and the assignment carry the text over, so c reads the same as a.
  c = b;
  EXPECT_TRUE(c.Equals("abc"));
  EXPECT_FALSE(c.Equals(nullptr));
  c.Free();
  EXPECT_EQ(c.GetStr(), nullptr);
  EXPECT_EQ(c.GetSize(), 0u);
}

}  // namespace
