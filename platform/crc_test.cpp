/*
 * Checks both CRC routines and the byte swap against fixed values, and checks that a CRC continued
 * over pieces equals one computed in a single call. The halves cases build their expected values
 * from the plain CRC-32, so they rely on the first test holding.
 */
#include "platform/bswap.h"
#include "platform/crc16.h"
#include "platform/crc32.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const char kCheck[] = "123456789";

TEST(Crc32, TableAndCheckValues) {
  EXPECT_EQ(crc32tab[0], 0u);
  EXPECT_EQ(crc32tab[1], 0x77073096u);
  EXPECT_EQ(crc32tab[255], 0x2D02EF8Du);

  struct Case {
    const char *text;
    u32 expected;
  };
  for (const Case c : {Case{"", 0}, Case{"a", 0xE8B7BE43u}, Case{kCheck, 0xCBF43926u},
                       Case{"The quick brown fox jumps over the lazy dog", 0x414FA339u}}) {
    size_t n = strlen(c.text);
    EXPECT_EQ(crc32_update(c.text, n, 0), c.expected) << c.text;
    // Covers both ends, where one of the two pieces is empty, as well as each cut between
    // characters.
    for (size_t split = 0; split <= n; ++split) {
      EXPECT_EQ(crc32_update(c.text + split, n - split, crc32_update(c.text, split, 0)), c.expected)
          << c.text << " split at " << split;
    }
  }
  // Without input the two inversions cancel, so the start value comes back.
  EXPECT_EQ(crc32_update(kCheck, 0, 0x12345678u), 0x12345678u);
}

TEST(Crc32, HalvesContinueEachHalfSeparately) {
  struct Case {
    const char *text;
    u64 start;
    u64 expected;
  };
  const u64 a = crc32_update("a", 1, 0), b = crc32_update("b", 1, 0);
  const Case cases[] = {
      {"ab", 0, (a << 32) | b},
      {"", 0x1122334455667788ull, 0x1122334455667788ull},
      {"b", 0xAABBCCDD00000000ull, 0xAABBCCDD00000000ull | b},
      {"abc", 0, (a << 32) | crc32_update("bc", 2, 0)},
      {"ab", (u64{0x11} << 32) | 0x22, (u64{crc32_update("a", 1, 0x11)} << 32) | crc32_update("b", 1, 0x22)},
  };
  // One-byte "b" has an empty first half, so its high word stays 0xAABBCCDD and only the low word
  // changes.
  for (const Case &c : cases) EXPECT_EQ(crc32_halves(c.text, strlen(c.text), c.start), c.expected) << c.text;
}

TEST(Crc16, PublishedCheckValues) {
  EXPECT_EQ(crc16_update(kCheck, 9, 0), 0x31C3);       // XMODEM
  EXPECT_EQ(crc16_update(kCheck, 9, 0xFFFF), 0x29B1);  // IBM-3740
  EXPECT_EQ(crc16_update(kCheck + 4, 5, crc16_update(kCheck, 4, 0)), 0x31C3);
  EXPECT_EQ(crc16_update(kCheck, 0, 0xBEEF), 0xBEEF);
}

TEST(Bswap, ReversesBytes) {
  // Compiles only if bswap32 can be evaluated as a constant expression.
  static_assert(bswap32(0x11223344u) == 0x44332211u, "");
  EXPECT_EQ(bswap32(0x000000FFu), 0xFF000000u);
  EXPECT_EQ(bswap32(bswap32(0xDEADBEEFu)), 0xDEADBEEFu);
}

}  // namespace
