// Byte buffer growth, trimming and splitting.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/dns/res_buf.h"

namespace {

// Exercises a growable byte buffer and two text helpers, an in-place trim and a splitter that
// hands tokens to a callback. Buffer cases run from init through put or resize to free, and check
// the length, capacity and data fields directly. The trim and split cases are tables. Splitting
// reports through Collect, which stores into the vector g_tokens points at, so each row sets that
// pointer before the call.
TEST(ResBuf, PutGrowsByDoubling) {
  res_buf b;
  ASSERT_EQ(res_buf_init(&b, 2), 0);
  const u8 x = 'x';
  for (int i = 0; i < 3; ++i) ASSERT_EQ(res_buf_put_byte(&b, &x), 0);
  EXPECT_EQ(b.capacity, 4u);
  // Three bytes are held, so 13 are needed: the capacity doubles from 4 to 8 and then to 16.
  ASSERT_EQ(res_buf_put(&b, "0123456789", 10), 0);
  EXPECT_EQ(b.capacity, 16u);
  EXPECT_EQ(b.length, 13u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.length), "xxx0123456789");
  EXPECT_EQ(b.cursor, b.data);
  EXPECT_EQ(res_buf_put(&b, nullptr, 1), -1);
  EXPECT_EQ(res_buf_put(&b, "", 0), 0);
  res_buf_free(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(res_buf_put(&b, "a", 1), -1) << "no block";
}

// Doubling 0 gives 0, so a buffer created with no capacity has no size to grow to and the put is
// refused.
TEST(ResBuf, ZeroCapacityRefusesInsteadOfGrowing) {
  res_buf b;
  ASSERT_EQ(res_buf_init(&b, 0), 0);
  const u8 x = 'x';
  EXPECT_EQ(res_buf_put_byte(&b, &x), -1);
  EXPECT_EQ(res_buf_put_byte(&b, nullptr), -1);
  res_buf_free(&b);
}

TEST(ResBuf, ResizeBelowLengthTruncates) {
  res_buf b;
  ASSERT_EQ(res_buf_init(&b, 8), 0);
  ASSERT_EQ(res_buf_put(&b, "abcdef", 6), 0);
  ASSERT_EQ(res_buf_resize(&b, 3), 0);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(b.capacity, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), 3), "abc");
  ASSERT_EQ(res_buf_resize(&b, 10), 0);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(b.data[5], 0);
  res_buf_free(&b);
}

TEST(ResBuf, GrowthBeyond32BitsFailsAndKeepsTheBuffer) {
  res_buf b;
  ASSERT_EQ(res_buf_init(&b, 4), 0);
  u8 *block = b.data;
  // Pretend the block is nearly 4 GiB and full: no doubling can fit.
  b.capacity = 0x90000000u;
  b.length = 0x90000000u;
  // Doubling 0x90000000 gives 0x120000000, which needs 33 bits.
  EXPECT_EQ(res_buf_put(&b, "a", 1), -1);
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(b.capacity, 0x90000000u);
  EXPECT_EQ(b.length, 0x90000000u);
  // The block really holds 4 bytes; the true figures go back in before it is freed.
  b.length = 0;
  b.capacity = 4;
  res_buf_free(&b);
}

TEST(ResBuf, TrimTable) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"  \t", ""}, {"a b ", "a b"}, {"\r\n x\t", "x"}, {"", ""}, {"abc", "abc"}, {" a", "a"},
  };
  for (const auto &c : cases) {
    std::string s = c.in;
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back(0);
    EXPECT_EQ(res_trim(buf.data()), 0);
    EXPECT_STREQ(buf.data(), c.out) << '"' << c.in << '"';
  }
  EXPECT_EQ(res_trim(nullptr), -1);
}

// The callback gets an int and a token but no pointer of the caller's, so the destination has to
// be a global.
std::vector<std::string> *g_tokens;

int Collect(int context, const char *token) {
  g_tokens->push_back(token);
  return context;
}

TEST(ResBuf, SplitTable) {
  struct Case {
    std::string text;
    u32 n;
    char sep;
    int context;  // the callback's result
    int rc;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a,,b ,", 6, ',', 0, 0, {"a", "b"}},
      {"a,b", 3, ' ', 0, -1, {}},
      {"a,b", 3, '\t', 0, -1, {}},
      {"a,b", 3, '\n', 0, -1, {}},
      {std::string("a,b", 3), 3, '\0', 0, -1, {}},
      {"ab,cd,ef", 4, ',', 0, 0, {"ab", "c"}},
      {"x;y", 3, ';', -1, -1, {"x"}},
      {std::string("a\0b,c", 5), 5, ',', 0, 0, {"a", "b", "c"}},
      {" , ,", 4, ',', 0, 0, {}},
      {"", 0, ' ', 0, 0, {}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> tokens;
    g_tokens = &tokens;
    // With n of 4 only "ab,c" is scanned, so the last token is "c". A context of -1 makes Collect
    // fail on "x", and that result ends the split before "y".
    EXPECT_EQ(res_split(c.text.data(), c.n, c.sep, c.context, Collect), c.rc) << c.text;
    EXPECT_EQ(tokens, c.tokens) << c.text;
  }
  EXPECT_EQ(res_split(nullptr, 0, ',', 0, Collect), 0);
  EXPECT_EQ(res_split(nullptr, 1, ',', 0, Collect), -1);
  EXPECT_EQ(res_split("a,b", 3, ',', 0, nullptr), 0);
}

}  // namespace
