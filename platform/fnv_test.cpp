/*
 * Checks both hash widths against known values for three texts, then that hashing in two pieces
 * matches one pass and that missing or empty data leaves the start value alone.
 */
#include "platform/fnv.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Fnv1a, PublishedVectors) {
  struct Case {
    const char *text;
    u64 hash64;
    u32 hash32;
  };
  const Case cases[] = {
      {"", 0xCBF29CE484222325ull, 0x811C9DC5u},
      {"a", 0xAF63DC4C8601EC8Cull, 0xE40C292Cu},
      {"foobar", 0x85944171F73967E8ull, 0xBF9CF968u},
  };
  for (const Case &c : cases) {
    size_t n = strlen(c.text);
    EXPECT_EQ(fnv1a_64(c.text, n, FNV1A_64_OFFSET_BASIS), c.hash64) << c.text;
    EXPECT_EQ(static_cast<u32>(fnv1a_32(c.text, n, FNV1A_32_OFFSET_BASIS)), c.hash32) << c.text;
    // Chaining from an intermediate value equals one pass.
    u64 head = fnv1a_64(c.text, n / 2, FNV1A_64_OFFSET_BASIS);
    // For "foobar" this hashes "foo" and then "bar"; for "a" the first piece is empty.
    EXPECT_EQ(fnv1a_64(c.text + n / 2, n - n / 2, head), c.hash64) << c.text;
  }
}

TEST(Fnv1a, NoDataReturnsStart) {
  // The length of 5 must be ignored here, as there is nothing to read.
  EXPECT_EQ(fnv1a_64(nullptr, 5, 42), 42u);
  EXPECT_EQ(fnv1a_32(nullptr, 5, 42), 42u);
  EXPECT_EQ(fnv1a_64("x", 0, 42), 42u);
}

}  // namespace
