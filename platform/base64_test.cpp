/*
 * Tests the encoder and decoder against published vectors, malformed text, tight buffers and
 * random round trips. The helpers encode and decode follow the two-step use of the interface: a
 * size query first, then a call with exactly that room. They check the reported sizes and the
 * bytes at the edge themselves, so every test going through them covers those as well.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

struct Vector {
  const char *plain;
  const char *encoded;
};

// RFC 4648, section 10.
const Vector kRfcVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

std::string encode(const std::string &in) {
  size_t need = 0;
  EXPECT_EQ(Base64Encode(in.data(), in.size(), nullptr, 0, &need), 0);
  // The query reports one more than the real call writes. For "foo" need is 6 and written is 5:
  // four characters and the terminator, which the resize below removes.
  std::string out(need, '#');
  size_t written = 0;
  EXPECT_EQ(Base64Encode(in.data(), in.size(), &out[0], out.size(), &written), 1);
  EXPECT_EQ(out[written - 1], '\0');
  out.resize(written - 1);
  return out;
}

struct DecodeResult {
  int ok;
  std::string bytes;
};

DecodeResult decode(const std::string &text) {
  size_t need = 0;
  Base64Decode(text.data(), text.size(), nullptr, 0, &need);
  // Four guard characters follow the room, but the decoder is told only of need bytes, so a write
  // past the end changes the "####".
  std::string out(need + 4, '#');
  size_t got = 0;
  // The result is kept and not asserted, because malformed text gives 0 and still delivers the
  // bytes it could decode.
  int ok = Base64Decode(text.data(), text.size(), &out[0], need, &got);
  EXPECT_EQ(got, need) << text;
  EXPECT_EQ(out.substr(need), "####") << "wrote past the room: " << text;
  out.resize(got);
  return {ok, out};
}

TEST(Base64, RfcVectors) {
  for (const Vector &v : kRfcVectors) {
    EXPECT_EQ(encode(v.plain), v.encoded);
    DecodeResult d = decode(v.encoded);
    EXPECT_EQ(d.ok, 1) << v.encoded;
    EXPECT_EQ(d.bytes, v.plain);
  }
}

TEST(Base64, EncodeRoomIncludesTwoSpareBytes) {
  // The room demanded is 4 per started group plus 2, while out_len on success is one less. Length
  // 4 makes two groups: 9 bytes are refused with 10 reported, and 10 succeed with 9 reported.
  struct Case {
    size_t len, dst_len;
    int result;
    size_t out_len;
  } cases[] = {
      {3, 5, 0, 6}, {3, 6, 1, 5}, {0, 1, 0, 2}, {0, 2, 1, 1}, {4, 9, 0, 10}, {4, 10, 1, 9},
  };
  for (const Case &c : cases) {
    char dst[16];
    size_t out_len = 0;
    EXPECT_EQ(Base64Encode("abcd", c.len, dst, c.dst_len, &out_len), c.result) << c.len << "/" << c.dst_len;
    EXPECT_EQ(out_len, c.out_len) << c.len << "/" << c.dst_len;
  }
  char dst[16];
  size_t out_len = 0;
  EXPECT_EQ(Base64Encode(nullptr, 0, dst, sizeof dst, &out_len), 0);
  EXPECT_EQ(Base64Encode("x", 1, dst, sizeof dst, nullptr), 0);
  // Such a length would overflow the size calculation, so it must be refused before the
  // one-character source is read.
  EXPECT_EQ(Base64Encode("x", SIZE_MAX, dst, sizeof dst, &out_len), 0);
}

TEST(Base64, DecodeAcceptsBlanksAndRejectsMalformedText) {
  // The bytes are checked for refused text too: whole groups and the part of a padded group that
  // decodes are still delivered, only ok becomes 0.
  struct Case {
    const char *text;
    int ok;
    const char *bytes;
  } cases[] = {
      {"Zm9v YmFy", 1, "foobar"},
      {" Zm\r\n9v\tYmE=\n", 1, "fooba"},
      {"Zg== \r\n", 1, "f"},
      {"Zg =\n=", 1, "f"},
      {"Zm9*v", 0, "foo"},         // bad character skipped, text refused
      {"Zm\xC3\xA9" "9v", 0, "foo"},
      {"Zm9", 0, ""},              // group cut short without padding
      {"Zm9vY", 0, "foo"},
      {"Z===", 0, ""},             // padding after one character
      {"Zg=", 0, "f"},             // padding incomplete
      {"Zm8==", 0, "fo"},          // padding too long
      {"Zm9v=", 0, "foo"},         // padding after a whole group
      {"=", 0, ""},
      {"Zg==Zm9v", 0, "f"},        // data after the padding
      {"Zg==*", 0, "f"},
      {"", 1, ""},
      {" \r\n", 1, ""},
  };
  for (const Case &c : cases) {
    DecodeResult d = decode(c.text);
    EXPECT_EQ(d.ok, c.ok) << c.text;
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
  }
}

TEST(Base64, DecodeRoomAndArguments) {
  unsigned char dst[8] = {0};
  // Starts at a value that no call here should report, so an out_len left unset would be noticed.
  size_t out_len = 99;
  // A size query, then a buffer one byte short, then the exact size.
  EXPECT_EQ(Base64Decode("Zm9vYmFy", SIZE_MAX, nullptr, 0, &out_len), 0);
  EXPECT_EQ(out_len, 6u);
  EXPECT_EQ(Base64Decode("Zm9vYmFy", SIZE_MAX, dst, 5, &out_len), 0);
  EXPECT_EQ(out_len, 6u);
  EXPECT_EQ(dst[0], 0) << "a refused decode writes nothing";
  EXPECT_EQ(Base64Decode("Zm9vYmFy", SIZE_MAX, dst, 6, &out_len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(dst), out_len), "foobar");
  // An explicit length stops before the text's end.
  EXPECT_EQ(Base64Decode("Zm9vYmFy", 4, dst, sizeof dst, &out_len), 1);
  EXPECT_EQ(out_len, 3u);
  // Nothing has to be written, so the size query itself already counts as success even with a null
  // dst.
  EXPECT_EQ(Base64Decode("", SIZE_MAX, nullptr, 0, &out_len), 1);
  EXPECT_EQ(out_len, 0u);

  EXPECT_EQ(Base64Decode(nullptr, 0, dst, sizeof dst, &out_len), 0);
  EXPECT_EQ(Base64Decode("Zg==", SIZE_MAX, dst, sizeof dst, nullptr), 0);
  // A null dst is accepted only together with a room of 0; claiming 4 bytes is an argument error.
  EXPECT_EQ(Base64Decode("Zg==", SIZE_MAX, nullptr, 4, &out_len), 0);
}

TEST(Base64, RoundTripsAllLengthsAndByteValues) {
  // The fixed seed makes each run use the same bytes, so a failing length can be reproduced.
  std::mt19937 rng(20240611);
  for (size_t len = 0; len < 200; ++len) {
    std::string plain(len, '\0');
    for (char &c : plain) c = static_cast<char>(rng());
    std::string text = encode(plain);
    // Whole groups, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
    // Line breaks every 76 characters, as mail and update files carry them.
    std::string wrapped;
    // For length 0 this stays empty, so both variants are the same text then. Otherwise even the
    // last line gets a break, which tests blanks after the padding.
    for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    for (const std::string &t : {text, wrapped}) {
      DecodeResult d = decode(t);
      ASSERT_EQ(d.ok, 1) << len;
      ASSERT_EQ(d.bytes, plain) << len;
    }
  }
  std::string all;
  // Appending character by character keeps the NUL at position 0, which a C string would treat as
  // its end.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(decode(encode(all)).bytes, all);
}

}  // namespace
