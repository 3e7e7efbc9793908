// Tests of the byte scramblers: pinned output, round trips at every
// alignment, and piecewise processing equal to whole-buffer processing.
#include "transport/streams/scramble.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The i >> 3 term keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 1 but
// byte 256 is 33. Data taken from the wrong block would therefore show up.
std::vector<u8> pattern(size_t n, u8 seed = 1) {
  std::vector<u8> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<u8>(seed + i * 37 + (i >> 3)));
  return v;
}

// The constants are shared by every program: the output must never change.
TEST(ScrambleTest, OutputIsPinned) {
  u8 text[] = {'p', 'l', 'a', 'i', 'n', 0x00, 0xFF};
  ScrambleBuffer(text, sizeof text);
  const u8 scrambled[] = {0x14, 0x08, 0x03, 0x0B, 0x06, 0xE4, 0x95};
  EXPECT_EQ(0, memcmp(text, scrambled, sizeof text));

  // XOR over zero bytes leaves the keystream itself in the buffer.
  u8 zeros[8] = {};
  XorScrambleBuffer(zeros, 0, sizeof zeros);
  const u8 keystream0[] = {0x65, 0x15, 0x51, 0xAE, 0x01, 0xFA, 0x89, 0x96};
  EXPECT_EQ(0, memcmp(zeros, keystream0, sizeof zeros));

  u8 far[4] = {};
  // This position needs more than 32 bits, so cutting it to a u32 on the way would show here.
  XorScrambleBuffer(far, 0x123456789ULL, sizeof far);
  const u8 keystream_far[] = {0xC1, 0x9A, 0x58, 0x36};
  EXPECT_EQ(0, memcmp(far, keystream_far, sizeof far));
}

TEST(ScrambleTest, RoundTripsAtEveryAlignmentAndShortLength) {
  // The largest offset, 15, plus the longest length, 9, needs 24 bytes, which fits. The 16-byte
  // alignment makes align the true misalignment of buf.
  alignas(16) u8 storage[16 + 9];
  for (size_t align = 0; align < 16; ++align) {
    for (size_t len = 0; len <= 9; ++len) {
      const std::vector<u8> plain = pattern(len, static_cast<u8>(align * 11));
      u8 *buf = storage + align;
      // An empty vector may return a null data pointer, which memcpy must not be given even for 0
      // bytes.
      if (len) memcpy(buf, plain.data(), len);
      EXPECT_EQ(len, ScrambleBuffer(buf, len));
      // Each byte is transformed on its own: compare with one-byte calls.
      for (size_t i = 0; i < len; ++i) {
        u8 one = plain[i];
        ScrambleBuffer(&one, 1);
        EXPECT_EQ(one, buf[i]) << "align " << align << " len " << len << " byte " << i;
      }
      EXPECT_EQ(len, UnscrambleBuffer(buf, len));
      EXPECT_EQ(plain, std::vector<u8>(buf, buf + len)) << "align " << align << " len " << len;
    }
  }
}

TEST(ScrambleTest, PiecesEqualWhole) {
  for (size_t len : {1, 9, 63, 64, 65, 200, 4099}) {
    // Cut 0 makes the first piece empty, and for length 1 a cut of 1 makes the second piece empty.
    for (size_t cut : {size_t{0}, size_t{1}, len / 2, len - 1}) {
      std::vector<u8> whole = pattern(len), parts = whole;
      ScrambleBuffer(whole.data(), len);
      ScrambleBuffer(parts.data(), cut);
      ScrambleBuffer(parts.data() + cut, len - cut);
      EXPECT_EQ(whole, parts) << len << "/" << cut;
      UnscrambleBuffer(parts.data(), cut);
      UnscrambleBuffer(parts.data() + cut, len - cut);
      EXPECT_EQ(pattern(len), parts);
    }
  }
}

TEST(ScrambleTest, ZeroLengthChangesNothing) {
  u8 byte = 0x42;
  EXPECT_EQ(0u, ScrambleBuffer(&byte, 0));
  EXPECT_EQ(0u, UnscrambleBuffer(&byte, 0));
  XorScrambleBuffer(&byte, 12345, 0);
  EXPECT_EQ(0x42, byte);
}

TEST(XorScrambleTest, PositionKeyedPiecesEqualWhole) {
  // Bytes 100-199 scrambled at position 100 match the same bytes of the whole buffer.
  std::vector<u8> whole = pattern(300), piece = whole;
  XorScrambleBuffer(whole.data(), 0, 300);
  XorScrambleBuffer(piece.data() + 100, 100, 100);
  // Only the middle 100 bytes are compared, since the rest of piece was never scrambled.
  EXPECT_EQ(0, memcmp(whole.data() + 100, piece.data() + 100, 100));

  // Any split, across block boundaries and far positions, byte by byte.
  for (u64 base : {u64{0}, u64{63}, u64{0xFFFFFFFF}, u64{9586934839ULL - 5}}) {
    // Base 63 reaches a multiple of 64 after one byte, 0xFFFFFFFF passes 32 bits after one byte,
    // and the last base passes the keystream's period, 9586934839, after five.
    std::vector<u8> all = pattern(1000), bytes = all;
    XorScrambleBuffer(all.data(), base, all.size());
    for (size_t i = 0; i < bytes.size(); ++i) XorScrambleBuffer(&bytes[i], base + i, 1);
    EXPECT_EQ(all, bytes) << base;
  }
}

TEST(XorScrambleTest, TwiceRestoresAndKeystreamRepeatsAfterItsPeriod) {
  // The factors are different primes, so cycles of these lengths line up again only after their
  // full product, 9586934839. That exceeds 32 bits, and the ULL on the first factor keeps the
  // multiplication in 64.
  const u64 period = 37ULL * 41 * 43 * 47 * 53 * 59;
  std::vector<u8> a(130, 0), b(130, 0);
  XorScrambleBuffer(a.data(), 7, a.size());
  XorScrambleBuffer(b.data(), 7 + period, b.size());
  EXPECT_EQ(a, b);
  // A second pass at the same position cancels the first and leaves the zeros.
  XorScrambleBuffer(a.data(), 7, a.size());
  EXPECT_EQ(std::vector<u8>(130, 0), a);
}

}  // namespace
