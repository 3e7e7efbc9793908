// Session payload fields: range checks, texts in both encodings, appends
// and the small formatting helpers.
#include "daemon/remote/payload.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/remote/cipher_socket.h"
#include "platform/sha1.h"

namespace {

// Checks the payload readers, appenders and formatters on small buffers with hand-placed contents,
// so expected offsets can be counted out. The fixture sets a UTF-8 locale around each test because
// the narrow conversions depend on it. Tables of cases cover the edges of ranges and texts, while
// the append checks run as a sequence: field and pos carry over from one call to the next. The
// socket test repeats reads and appends through CipherSocket, where protocolFlags selects the
// encoding.
constexpr u32 MiB = PAYLOAD_LIMIT;

// Narrow texts in these tests are UTF-8.
class Payload : public testing::Test {
 protected:
  void SetUp() override {
    // With a null locale setlocale only queries. Its string may be overwritten by the next call,
    // so it is copied before the switch.
    saved_ = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  }
  void TearDown() override { setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(Payload, RangesAtTheLimits) {
  std::vector<u8> big(MiB + 1, 0);
  const u8 *p = big.data();
  struct Case {
    u32 offset, length, total;
    bool valid;
  } cases[] = {
      {0, 0, 16, true},          {0, 1, 16, false},        {8, 8, 16, true},
      {8, 9, 16, false},         {16, 0, 16, true},        {1, MiB - 1, MiB, true},
      {1, MiB, MiB, false},      {MiB, 0, MiB, true},      {MiB + 1, 0, MiB + 1, false},
      {4, 4, MiB + 1, false},    {0xffffffffu, 2, 16, false}, {2, 0xffffffffu, 16, false},
  };
  // An empty range may sit at the very end (16, 0, 16), but one byte at offset 0 is refused
  // because 0 means absent. In the last two cases offset + length would wrap to 1 in 32 bits and
  // look valid.
  for (const Case &c : cases) {
    EXPECT_EQ(PayloadRangeValid(p, c.offset, c.length, c.total), c.valid)
        << c.offset << " " << c.length << " " << c.total;
  }
  EXPECT_FALSE(PayloadRangeValid(nullptr, 0, 0, 0));

  u8 src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dst[4] = {};
  EXPECT_FALSE(PayloadCopy(src, 4, 4, 8, nullptr));
  // 5 + 4 ends at 9, one past the total of 8.
  EXPECT_FALSE(PayloadCopy(src, 5, 4, 8, dst));
  EXPECT_TRUE(PayloadCopy(src, 4, 4, 8, dst));
  EXPECT_EQ(dst[0], 5);
  // The range covers seven bytes, but only src[1] and src[2] are copied. dst[2] keeps the 7 from
  // the copy before.
  EXPECT_TRUE(PayloadCopyBounded(src, 1, 7, 8, dst, 2));
  EXPECT_EQ(dst[0], 2);
  EXPECT_EQ(dst[2], 7) << "bytes past dstSize untouched";
}

// Writes a UTF-16LE text with terminator at pos.
void put_wide(std::vector<u8> *payload, u32 pos, const std::u16string &text) {
  // The extra round, at i == text.size(), writes the zero unit.
  for (size_t i = 0; i <= text.size(); i++) {
    u16 unit = i < text.size() ? text[i] : 0;
    (*payload)[pos + 2 * i] = static_cast<u8>(unit);
    (*payload)[pos + 2 * i + 1] = static_cast<u8>(unit >> 8);
  }
}

TEST_F(Payload, ReadingTexts) {
  // The filler is non-zero, so a terminator exists only where one is placed: at 13 for the narrow
  // text and at 27 and 28 for the wide one.
  std::vector<u8> payload(64, 'x');
  memcpy(payload.data() + 8, "hello", 6);
  put_wide(&payload, 21, u"w\u00e9!");  // odd offset: 21 .. 28
  payload[40] = 'u';                      // unterminated from 40 on
  char text[16];
  u16 wide[16];
  int found;

  EXPECT_EQ(PayloadTextLength(payload.data(), 8, 64, &found), 5u);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(PayloadWideTextLength(payload.data(), 21, 64, &found), 3u);
  EXPECT_EQ(found, 1);

  struct Case {
    const char *name;
    u32 pos, total;
    bool ok;
    const char *text;
  } narrow[] = {
      {"text", 8, 64, true, "hello"},
      {"pos 0", 0, 64, false, ""},
      {"pos at total", 64, 64, false, ""},
      {"terminator exactly at total", 8, 13, false, ""},
      {"terminator just inside", 8, 14, true, "hello"},
      {"unterminated", 40, 64, false, ""},
      {"total above 1 MiB", 8, MiB + 1, false, ""},
  };
  // The letters of "hello" take bytes 8 to 12 and the zero is at 13, so total 13 shuts the
  // terminator out and 14 lets it in. The case above 1 MiB is refused on its total alone, before
  // the 64-byte buffer is read.
  for (const Case &c : narrow) {
    // Old contents show that a failed read really clears the destination.
    strcpy(text, "junk");
    EXPECT_EQ(PayloadReadText(payload.data(), c.pos, c.total, text, sizeof text), c.ok) << c.name;
    EXPECT_STREQ(text, c.text) << c.name;
  }
  strcpy(text, "keep");
  EXPECT_FALSE(PayloadReadText(payload.data(), 8, 64, text, 0));
  EXPECT_STREQ(text, "keep");
  EXPECT_TRUE(PayloadReadText(payload.data(), 8, 64, text, 3));
  EXPECT_STREQ(text, "he") << "cut and terminated";

  ASSERT_TRUE(PayloadReadWideText(payload.data(), 21, 64, wide, 16));
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(wide)), u"w\u00e9!");
  // Two units hold one letter and the terminator.
  ASSERT_TRUE(PayloadReadWideText(payload.data(), 21, 64, wide, 2));
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(wide)), u"w");
  // Three whole units lie between 21 and 27, all of them letters.
  EXPECT_FALSE(PayloadReadWideText(payload.data(), 21, 27, wide, 16)) << "terminator outside";
  EXPECT_EQ(wide[0], 0);
  ASSERT_TRUE(PayloadReadWideAsText(payload.data(), 21, 64, text, sizeof text));
  // The accented letter is one UTF-16 unit but two bytes in UTF-8.
  EXPECT_STREQ(text, "w\xc3\xa9!");
  ASSERT_TRUE(PayloadReadTextAsWide(payload.data(), 8, 64, wide, 16));
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(wide)), u"hello");
}

TEST_F(Payload, Appending) {
  std::vector<u8> payload(24, 0xee);
  u32 field = 7, pos = 20;
  // Four bytes are left for ten, so nothing is copied: bytes 20 to 23 are zeroed, pos jumps to 24
  // and byte 19 keeps its filler.
  EXPECT_FALSE(PayloadAppendBytes("0123456789", 10, payload.data(), &field, 24, &pos));
  EXPECT_EQ(field, 24u);
  EXPECT_EQ(pos, 24u);
  EXPECT_EQ(std::vector<u8>(payload.begin() + 20, payload.end()), std::vector<u8>(4, 0));
  EXPECT_EQ(payload[19], 0xee);
  EXPECT_FALSE(PayloadAppendText("a", payload.data(), &field, 24, &pos, 0)) << "poisoned";
  EXPECT_EQ(field, 24u);

  // The overrun is recorded only in pos, so setting it back makes appends work again.
  pos = 4;
  EXPECT_TRUE(PayloadAppendBytes("abcd", 4, payload.data(), &field, 24, &pos));
  EXPECT_EQ(field, 4u);
  EXPECT_EQ(pos, 8u);
  // Bad arguments set field to 0, unlike an overrun, and leave pos at 8, where the next text goes.
  EXPECT_FALSE(PayloadAppendBytes(nullptr, 4, payload.data(), &field, 24, &pos));
  EXPECT_EQ(field, 0u);
  EXPECT_FALSE(PayloadAppendBytes("abcd", 4, payload.data(), &field, MiB + 1, &pos));
  EXPECT_EQ(field, 0u);
  EXPECT_FALSE(PayloadAppendBytes("abcd", 4, payload.data(), nullptr, 24, &pos));

  // A text is cut to the room left or maxBytes and always terminated.
  EXPECT_TRUE(PayloadAppendText("hello world", payload.data(), &field, 24, &pos, 6));
  // The limit of 6 includes the terminator: five letters and a zero fill bytes 8 to 13.
  EXPECT_EQ(field, 8u);
  EXPECT_EQ(pos, 14u);
  EXPECT_STREQ(reinterpret_cast<char *>(payload.data() + 8), "hello");
  EXPECT_TRUE(PayloadAppendWcsAsText(L"wide text", payload.data(), &field, 24, &pos, 0));
  EXPECT_EQ(field, 14u);
  // Nine characters and a zero take exactly the ten bytes that were left, so filling the payload
  // to the end is no overrun.
  EXPECT_EQ(pos, 24u);
  EXPECT_STREQ(reinterpret_cast<char *>(payload.data() + 14), "wide text");

  // UTF-16 items may start at odd offsets; one byte left cannot hold one.
  std::vector<u8> wide(16, 0xee);
  pos = 5;
  EXPECT_TRUE(PayloadAppendTextAsWide("ab", wide.data(), &field, 16, &pos, 0));
  EXPECT_EQ(field, 5u);
  // Two letters and the terminator are three units, six bytes from 5 to 10.
  EXPECT_EQ(pos, 11u);
  EXPECT_EQ(std::vector<u8>(wide.begin() + 5, wide.begin() + 11),
            (std::vector<u8>{'a', 0, 'b', 0, 0, 0}));
  pos = 15;
  EXPECT_FALSE(PayloadAppendTextAsWide("ab", wide.data(), &field, 16, &pos, 0));
  EXPECT_EQ(field, 16u);
  EXPECT_EQ(pos, 16u);
  EXPECT_EQ(wide[15], 0);
  pos = 11;
  // Five bytes are left, which makes two units. pos moves by four and the odd byte at 15 is not
  // used.
  EXPECT_TRUE(PayloadAppendTextAsWide("abcdef", wide.data(), &field, 16, &pos, 0));
  EXPECT_EQ(pos, 15u) << "two units fit: one letter and the terminator";
}

TEST_F(Payload, SocketTextEncodings) {
  CipherSocket socket;
  std::vector<u8> payload(32, 0);
  u32 field = 9, pos = 4;
  int found;
  EXPECT_FALSE(socket.AppendText("x", payload.data(), &field, 32, &pos, 0)) << "no text bit";
  // Without an encoding bit nothing is written and pos stays at 4, where the next append starts.
  EXPECT_EQ(field, 0u);
  EXPECT_EQ(socket.TextSizeAt(payload.data(), 4, 32, &found), 0u);

  socket.protocolFlags = SESSION_TEXT_NARROW | SESSION_TEXT_UTF16;
  ASSERT_TRUE(socket.AppendText("abc", payload.data(), &field, 32, &pos, 0));
  EXPECT_EQ(pos, 8u) << "both bits: narrow wins";
  char text[8];
  EXPECT_TRUE(socket.ReadText(payload.data(), field, 32, text, sizeof text));
  EXPECT_STREQ(text, "abc");
  // The size is in bytes and includes the terminator: 4 for "abc" here, 6 for the UTF-16 "de"
  // below.
  EXPECT_EQ(socket.TextSizeAt(payload.data(), field, 32, &found), 4u);

  socket.protocolFlags = SESSION_TEXT_UTF16;
  ASSERT_TRUE(socket.AppendText("de", payload.data(), &field, 32, &pos, 0));
  EXPECT_EQ(field, 8u);
  EXPECT_EQ(pos, 14u);
  EXPECT_TRUE(socket.ReadText(payload.data(), field, 32, text, sizeof text));
  EXPECT_STREQ(text, "de");
  u16 wide[8];
  EXPECT_TRUE(socket.ReadTextWide(payload.data(), field, 32, wide, 8));
  EXPECT_EQ(wide[1], 'e');
  EXPECT_EQ(socket.TextSizeAt(payload.data(), field, 32, &found), 6u);
  // The size is that of a lone terminator, so only found shows that there is no text.
  EXPECT_EQ(socket.TextSizeAt(payload.data(), 0, 32, &found), 2u) << "a missing UTF-16 text";
  EXPECT_EQ(found, 0);
}

TEST_F(Payload, Formatting) {
  const u8 bytes[] = {0x41, 0x00, 0x7f};
  char out[64];
  ASSERT_TRUE(HexDumpText(bytes, 3, out, sizeof out, true));
  EXPECT_STREQ(out, "41 00 7f [A..]");
  ASSERT_TRUE(HexDumpText(bytes, 3, out, sizeof out, false));
  EXPECT_STREQ(out, "41 00 7f ");
  // Size 6 leaves five characters, which ends the dump before the second group's space and drops
  // the bracketed part.
  ASSERT_TRUE(HexDumpText(bytes, 3, out, 6, true));
  EXPECT_STREQ(out, "41 00") << "cut at outSize - 1";
  ASSERT_TRUE(HexDumpText(nullptr, 3, out, sizeof out, true));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(HexDumpText(bytes, 0, out, sizeof out, true));

  const u32 version = 3u << 24 | 42u << 12 | 11u;
  VersionText(version, out, sizeof out);
  EXPECT_STREQ(out, "3.42.11");
  VersionTextShort(version, out, sizeof out);
  EXPECT_STREQ(out, "3.42.x");
  wchar_t wide[16];
  VersionTextWide(version, wide, 16);
  EXPECT_STREQ(wide, L"3.42.11");
  VersionText(version, out, 4);
  EXPECT_STREQ(out, "3.4");

  const u32 other_build = 3u << 24 | 42u << 12 | 1u;
  EXPECT_TRUE(SameVersionLine(version, other_build, 0, 0));
  // With both ids set they alone decide, although the versions match. In the next check one id is
  // 0, so the versions count again.
  EXPECT_FALSE(SameVersionLine(version, other_build, 5, 6));
  EXPECT_TRUE(SameVersionLine(version, other_build, 5, 0));
  EXPECT_FALSE(SameVersionLine(version, 3u << 24 | 43u << 12, 5, 0));
  EXPECT_TRUE(SameNonZeroId(7, 7));
  EXPECT_FALSE(SameNonZeroId(0, 0));

  // 40 digits of the alphabet, one per nibble of the SHA-1 of the units.
  const u16 password[] = {'p', 'w', 0};
  char digest[41];
  memset(digest, '#', sizeof digest);
  PasswordDigestText(password, digest, 40);
  EXPECT_EQ(digest[0], '#') << "needs room for 40 digits and the terminator";
  PasswordDigestText(password, digest, sizeof digest);
  EXPECT_EQ(strlen(digest), 40u);
  u8 sha[SHA1_DIGEST_SIZE];
  // Four bytes are the two letters without the zero unit, matching what PasswordDigestText hashes.
  sha1_digest(password, 4, sha);
  const std::string digits = "HKMNPRTWXY346789";
  for (size_t i = 0; i < 40; i++) {
    // Even positions hold a byte's high nibble, odd ones its low nibble.
    EXPECT_EQ(digest[i], digits[i % 2 ? sha[i / 2] & 15 : sha[i / 2] >> 4]) << i;
  }
}

}  // namespace

