/*
 * Checks growth sizes, returned offsets, tagged entry layout, edits in the middle, allocation
 * failure and ownership transfer of CBuffer. Most tests drive a plain buffer and compare its bytes
 * with a literal, through a helper that keeps embedded NULs. A subclass overriding two hooks
 * records requested sizes and counts frees, and its switch makes reallocation fail so that the
 * data can be checked afterwards.
 */
#include "platform/cbuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string contents(const CBuffer &b) { return std::string(b.Data(), b.Length()); }

// Counts the hook calls and fails reallocation on demand.
class HookedBuffer : public CBuffer {
 public:
  void *Realloc(void *ptr, size_t size) override {
    // Recorded before the failure switch is looked at, so refused requests are listed too.
    sizes.push_back(size);
    return fail ? nullptr : CBuffer::Realloc(ptr, size);
  }
  void Free(void *ptr) override {
    // The destructor releases storage without this hook, so only frees during the buffer's life
    // are counted.
    ++frees;
    CBuffer::Free(ptr);
  }
  bool fail = false;
  int frees = 0;
  std::vector<size_t> sizes;
};

TEST(CBuffer, ReserveGrowsInPages) {
  struct Case {
    std::vector<size_t> commits;  // Reserve(n) + Commit(n) each
    size_t capacity;
  } cases[] = {
      {{1}, 4096},
      {{4096}, 4096},
      {{4096, 1}, 8192},          // 6144 rounded up
      {{10000}, 12288},
      {{8192, 1}, 12288},         // half again: 12288 already a page multiple
      {{12288, 1}, 20480},        // 18432 rounded up
  };
  for (const auto &c : cases) {
    CBuffer b;
    for (size_t n : c.commits) {
      char *room = b.Reserve(n);
      ASSERT_NE(room, nullptr);
      // Writing all n bytes lets a memory checker notice a reservation that is too small.
      memset(room, 'x', n);
      ASSERT_EQ(b.Commit(n), 1);
    }
    EXPECT_EQ(b.Capacity(), c.capacity) << c.commits.size() << " " << c.commits[0];
  }
}

TEST(CBuffer, ReserveEdges) {
  CBuffer b;
  EXPECT_EQ(b.Reserve(0), nullptr);  // the read position of an empty buffer
  ASSERT_EQ(b.Append("abc", 3), 0);
  EXPECT_EQ(b.Reserve(0), b.Data());
  // Adding this to the length of 3 overflows, so the call fails before any allocation and the data
  // stay as they were.
  EXPECT_EQ(b.Reserve(std::numeric_limits<size_t>::max()), nullptr);
  EXPECT_EQ(contents(b), "abc");
  // 4094 bytes after the 3 present would make 4097, one past the capacity of 4096.
  EXPECT_EQ(b.Commit(b.Capacity() - 3 + 1), 0);
  EXPECT_EQ(b.Length(), 3u);
  EXPECT_EQ(b.Commit(b.Capacity() - 3), 1);
  EXPECT_EQ(b.EnsureCapacity(100), 1);
  EXPECT_EQ(b.Capacity(), 4096u);
  // Asks Reserve for 904 bytes beyond the 4096 now committed; half again is 6144, which rounds up
  // to 8192.
  EXPECT_EQ(b.EnsureCapacity(5000), 1);
  EXPECT_GE(b.Capacity(), 5000u);
}

TEST(CBuffer, AppendsReportOffsets) {
  CBuffer b;
  EXPECT_EQ(b.Append("", 0), 0);
  EXPECT_EQ(b.AppendString("ab"), 0);
  // Offset 2 is where the NUL of "ab" stood.
  EXPECT_EQ(b.AppendString("cd"), 2);
  EXPECT_EQ(b.Length(), 5u);
  EXPECT_STREQ(b.Data(), "abcd");
  EXPECT_EQ(b.Append("xyz", 3), 5);
  EXPECT_EQ(b.Append("", 0), 8);
  // A string after bytes that do not end in a NUL starts a new string.
  EXPECT_EQ(b.AppendString("s"), 8);
  EXPECT_EQ(contents(b), std::string("abcd\0xyzs\0", 10));
  // The source may be the buffer's own data.
  EXPECT_EQ(b.Append(b.Data(), b.Length()), 10);
  EXPECT_EQ(contents(b), std::string("abcd\0xyzs\0abcd\0xyzs\0", 20));
}

TEST(CBuffer, TaggedEntries) {
  CBuffer b;
  ASSERT_EQ(b.AppendTaggedInt(5, -7), 1);
  ASSERT_EQ(b.AppendTagged(6, "hi", 2), 1);
  ASSERT_EQ(b.AppendTagged(7, nullptr, 0), 1);
  u32 words[7];
  // Each entry is an 8-byte header plus its payload, without padding: 8 + 4, 8 + 2 and 8 + 0.
  ASSERT_EQ(b.Length(), 12u + 10 + 8);
  memcpy(words, b.Data(), 12);
  memcpy(words + 3, b.Data() + 12, 8);
  // The third entry starts at 22, which is not a multiple of 4, so the words are copied out rather
  // than read in place.
  memcpy(words + 5, b.Data() + 22, 8);
  EXPECT_EQ(words[0], 5u);
  EXPECT_EQ(words[1], 4u);
  EXPECT_EQ(static_cast<i32>(words[2]), -7);
  EXPECT_EQ(words[3], 6u);
  EXPECT_EQ(words[4], 2u);
  EXPECT_EQ(std::string(b.Data() + 20, 2), "hi");
  EXPECT_EQ(words[5], 7u);
  EXPECT_EQ(words[6], 0u);
}

TEST(CBuffer, RemoveAndWriteAt) {
  struct Case {
    const char *op;
    size_t pos, n;
    int result;
    std::string want;
  } cases[] = {
      {"remove", 2, 3, 1, "abfgh"},
      {"remove", 0, 8, 1, ""},
      {"remove", 6, 3, 0, "abcdefgh"},  // passes the end
      {"remove", 9, 0, 0, "abcdefgh"},
      {"write", 1, 2, 1, "aXYdefgh"},
      {"write", 7, 2, 1, "abcdefgXY"},  // grows
      {"write", 10, 2, 1, std::string("abcdefgh\0\0XY", 12)},  // zero-filled gap
      {"write", 10, 0, 1, std::string("abcdefgh\0\0", 10)},
  };
  // Each case starts from a fresh 8-byte buffer. Removing 0 bytes at 9 fails because the position
  // itself is past the end, while writing 0 bytes at 10 succeeds and still extends the data to 10.
  for (const auto &c : cases) {
    CBuffer b;
    b.Append("abcdefgh", 8);
    int r = strcmp(c.op, "remove") == 0 ? b.Remove(c.pos, c.n) : b.WriteAt("XY", c.n, c.pos);
    EXPECT_EQ(r, c.result) << c.op << " " << c.pos << " " << c.n;
    EXPECT_EQ(contents(b), c.want) << c.op << " " << c.pos << " " << c.n;
  }
}

TEST(CBuffer, HooksCarryGrowthAndFailures) {
  HookedBuffer b;
  ASSERT_EQ(b.Append("abc", 3), 0);
  EXPECT_EQ(b.sizes, std::vector<size_t>{4096});

  b.fail = true;
  std::string big(5000, 'z');
  EXPECT_EQ(b.Append(big.data(), big.size()), -1);
  EXPECT_EQ(b.AppendTagged(1, big.data(), big.size()), 0);
  // The end, 9001, is past the capacity, so this too needs the failing hook; no gap is filled and
  // the length stays 3.
  EXPECT_EQ(b.WriteAt("x", 1, 9000), 0);
  EXPECT_EQ(b.Reserve(5000), nullptr);
  // "abc" has no trailing NUL, so nothing is dropped; with one it is restored.
  ASSERT_EQ(b.AppendString(""), 3);
  EXPECT_EQ(b.AppendString(big.c_str()), -1);
  EXPECT_EQ(contents(b), std::string("abc\0", 4));

  // A failed shrink keeps the data where they are.
  EXPECT_EQ(b.Compact(), 0);
  EXPECT_EQ(contents(b), std::string("abc\0", 4));
  EXPECT_EQ(b.Capacity(), 4096u);
  b.fail = false;
  EXPECT_EQ(b.Compact(), 1);
  EXPECT_EQ(b.Capacity(), 4u);
  EXPECT_EQ(contents(b), std::string("abc\0", 4));

  b.Clear();
  EXPECT_EQ(b.Compact(), 1);
  // Growth and shrinking went through Realloc; only compacting the emptied buffer calls Free.
  EXPECT_EQ(b.frees, 1);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
}

TEST(CBuffer, OwnershipTransfers) {
  CBuffer a;
  // Must come from malloc, because the buffer will pass it to realloc or free.
  auto *block = static_cast<char *>(malloc(5));
  memcpy(block, "hello", 5);
  a.Attach(block, 5);
  EXPECT_EQ(contents(a), "hello");
  // Capacity was exactly 5, so this reallocates and block may no longer be used.
  a.Append("!", 1);

  HookedBuffer b;
  b.Append("old", 3);
  b.TakeOver(a);
  // The one free is the block that held "old"; the storage of a is moved over, not copied.
  EXPECT_EQ(b.frees, 1);
  EXPECT_EQ(contents(b), "hello!");
  EXPECT_EQ(a.Length(), 0u);
  EXPECT_EQ(a.Data(), nullptr);
  b.TakeOver(b);
  EXPECT_EQ(contents(b), "hello!");

  size_t len = 0;
  char *out = b.Detach(&len);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(std::string(out, len), "hello!");
  EXPECT_EQ(b.Capacity(), 0u);
  // With no storage left the result is null, and the length pointer may be omitted.
  EXPECT_EQ(b.Detach(nullptr), nullptr);
  // After Detach the block belongs to the caller.
  free(out);
}

}  // namespace
