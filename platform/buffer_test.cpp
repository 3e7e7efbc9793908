/*
 * Checks the byte buffer through its public functions and also reads its offset, length and
 * capacity fields, so growth sizes and compaction are pinned as well as contents. Tests hold their
 * buffers in BufferPtr, which frees them even when a failed assertion leaves the test early.
 * Expected bytes come from pattern or from literals and are compared with what contents copies
 * out, while expect_terminated checks the NUL behind the data. The later tests take tagged entries
 * apart again and send data through a pipe, a temporary file and captured stdout.
 */
#include "platform/buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct BufferDeleter {
  void operator()(buffer *b) const { BufferFree(b); }
};
using BufferPtr = std::unique_ptr<buffer, BufferDeleter>;

// Repeats the alphabet, so data that moved by a distance not divisible by 26 compares unequal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

// Built from the length, so NUL bytes inside the data are compared too.
std::string contents(const buffer *b) { return std::string(BufferData(b), BufferLength(b)); }

// The terminator invariant that every operation must keep.
void expect_terminated(const buffer *b) {
  ASSERT_NE(b->data, nullptr);
  // The + 1 is the terminator's byte: data may fill the storage up to the last byte but one.
  EXPECT_LE(b->offset + b->length + 1, b->capacity);
  EXPECT_EQ(b->data[b->offset + b->length], '\0');
}

// Growth gives need plus the larger of 1024 and need / 10, where need counts the NUL. Appending 10
// bytes needs 11, giving 1035. Another 1030 need 10 + 1030 + 1 = 1041, which no longer fits, and
// as a tenth is just 104, the capacity becomes 1041 + 1024 = 2065.
TEST(Buffer, AppendGrowth) {
  struct Case {
    size_t initial;
    std::vector<size_t> appends;
    size_t capacity;
  } cases[] = {
      {0, {10}, 11 + 1024},
      {0, {10, 1000}, 1035},                // fits without growth
      {0, {10, 1030}, 1041 + 1024},         // need 1041
      {0, {20000}, 20001 + 2000},           // a tenth once that exceeds 1024
      {64, {63}, 64},                       // exactly fills the initial storage
      {64, {64}, 65 + 1024},
  };
  for (const auto &c : cases) {
    BufferPtr b(BufferNew(c.initial));
    std::string expected;
    for (size_t n : c.appends) {
      std::string bytes = pattern(n);
      ASSERT_EQ(BufferAppend(b.get(), bytes.data(), n), b.get());
      expected += bytes;
    }
    EXPECT_EQ(b->capacity, c.capacity) << c.initial << " +" << c.appends.size();
    EXPECT_EQ(contents(b.get()), expected);
    expect_terminated(b.get());
  }
}

TEST(Buffer, EmptyBufferHasNoStorageUntilNeeded) {
  BufferPtr b(BufferNew(0));
  EXPECT_EQ(BufferAppend(b.get(), "x", 0), b.get());
  // Appending zero bytes must not allocate, so the accessors below are tested on a null data
  // pointer.
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(BufferData(b.get()), nullptr);
  EXPECT_EQ(BufferEnd(b.get()), nullptr);
  EXPECT_EQ(BufferSpare(b.get()), 0u);
  // Without storage even an adjustment by 0 is refused, as there is no place for a terminator.
  EXPECT_EQ(BufferAdjustLength(b.get(), 0), -1);
  BufferClear(b.get());
  // A C string needs its NUL, so this call allocates exactly that one byte.
  EXPECT_STREQ(BufferCStr(b.get()), "");
  EXPECT_EQ(b->capacity, 1u);
}

TEST(Buffer, AppendOfItsOwnData) {
  BufferPtr b(BufferNew(0));
  BufferAppendString(b.get(), "abc");
  // Leaves "bc" at offset 1, since one byte does not pass the threshold of 1000. The source of the
  // first self-append therefore does not begin at the start of the storage.
  BufferConsume(b.get(), 1, 1000);
  // Each append may move the storage the source lives in.
  for (int i = 0; i < 10; ++i) ASSERT_NE(BufferAppendBuffer(b.get(), b.get()), nullptr);
  // The 2 bytes double ten times: 2 << 10 = 2048.
  EXPECT_EQ(BufferLength(b.get()), 2u << 10);
  EXPECT_EQ(contents(b.get()).substr(0, 6), "bcbcbc");
  expect_terminated(b.get());
}

TEST(Buffer, RemoveAndConsume) {
  struct Case {
    size_t length, pos, count, threshold;
    // The offset is where the remaining data starts in the storage: it becomes nonzero when bytes
    // are dropped from the front without moving the rest.
    size_t want_length, want_offset;
  } cases[] = {
      {700000, 0, 600000, 512000, 100000, 0},       // passes the threshold: compacted
      {700000, 0, 512000, 512000, 188000, 512000},  // equal is not past
      {700000, 0, 700000, 512000, 0, 0},            // whole data: offset stays
      {100, 0, 0, 0, 100, 0},
      {100, 10, 20, 0, 80, 0},                      // middle: tail moves down
      {100, 90, 50, 0, 90, 0},                      // count clamped to the end
      {100, 100, 5, 0, 100, 0},                     // position at the end: nothing
      {0, 0, 5, 0, 0, 0},
  };
  for (const auto &c : cases) {
    BufferPtr b(BufferNew(0));
    std::string data = pattern(c.length);
    BufferAppend(b.get(), data.data(), data.size());
    BufferRemove(b.get(), c.pos, c.count, c.threshold);
    EXPECT_EQ(BufferLength(b.get()), c.want_length) << c.length << "/" << c.pos << "/" << c.count;
    EXPECT_EQ(b->offset, c.want_offset) << c.length << "/" << c.pos << "/" << c.count;
    // Appending nothing to a fresh buffer leaves it without storage, which expect_terminated would
    // reject.
    if (c.length == 0) continue;
    std::string want = data;
    // erase clamps the count just as the buffer must: position 90 and count 50 on 100 bytes leave
    // 90. The guard keeps the position within what erase accepts.
    if (c.pos < want.size()) want.erase(c.pos, c.count);
    EXPECT_EQ(contents(b.get()), want);
    expect_terminated(b.get());
  }
}

// The first consume moves the offset to 2. The second takes all 4 remaining bytes, which sets the
// length to 0 but leaves the offset at 2 rather than 6, so "xy" is then written from there.
// Clearing is what brings the offset back to 0.
TEST(Buffer, WholeConsumeKeepsOffset) {
  BufferPtr b(BufferNew(0));
  BufferAppendString(b.get(), "abcdef");
  BufferConsume(b.get(), 2, 512000);
  BufferConsume(b.get(), 4, 512000);
  EXPECT_TRUE(BufferIsEmpty(b.get()));
  EXPECT_EQ(b->offset, 2u);
  BufferAppendString(b.get(), "xy");
  EXPECT_STREQ(BufferCStr(b.get()), "xy");
  BufferClear(b.get());
  EXPECT_EQ(b->offset, 0u);
}

TEST(Buffer, ConsumeLineEnd) {
  struct Case {
    const char *text;
    // Both the expected return value and the number of bytes that must leave the buffer. A "\r"
    // counts only when "\n" follows it directly.
    int consumed;
  } cases[] = {{"\nx", 1}, {"\r\nx", 2}, {"\rx", 0}, {"x\n", 0}, {"\r", 0}, {"", 0}};
  for (const auto &c : cases) {
    BufferPtr b(BufferNew(0));
    BufferAppendString(b.get(), c.text);
    EXPECT_EQ(BufferConsumeLineEnd(b.get()), c.consumed) << c.text;
    EXPECT_EQ(BufferLength(b.get()), strlen(c.text) - c.consumed);
  }
}

// Follows the order for writing without an append: reserve room, write at BufferEnd, then add the
// written count with BufferAdjustLength.
TEST(Buffer, DirectWritesAtTheEnd) {
  BufferPtr b(BufferNew(0));
  BufferAppendString(b.get(), "ab");
  ASSERT_EQ(BufferReserve(b.get(), 10), 0);
  EXPECT_GE(BufferSpare(b.get()), 10u);
  // Taken before the two bytes are added. Afterwards spare - 2 bytes are left, so the later
  // adjustment by spare - 2 + 1 is one byte too many and must fail.
  size_t spare = BufferSpare(b.get());
  memcpy(BufferEnd(b.get()), "cd", 2);
  EXPECT_EQ(BufferAdjustLength(b.get(), 2), 0);
  EXPECT_STREQ(BufferCStr(b.get()), "abcd");
  EXPECT_EQ(BufferAdjustLength(b.get(), static_cast<ssize_t>(spare - 2 + 1)), -1);
  // The length is 4 here: -5 would make it negative and is refused without effect, while -3 leaves
  // the single byte "a".
  EXPECT_EQ(BufferAdjustLength(b.get(), -5), -1);
  EXPECT_EQ(BufferAdjustLength(b.get(), -3), 0);
  EXPECT_STREQ(BufferCStr(b.get()), "a");

  // Reservation on fresh storage is exact.
  BufferPtr fresh(BufferNew(0));
  ASSERT_EQ(BufferGrow(fresh.get(), 5), 0);
  // 5 bytes and the NUL, without the extra 1024 bytes that an append would add.
  EXPECT_EQ(fresh->capacity, 6u);
  EXPECT_EQ(BufferLength(fresh.get()), 5u);
  expect_terminated(fresh.get());

  // Truncating beyond the current length of 1 must not extend the data.
  BufferTruncate(b.get(), 9);
  EXPECT_EQ(BufferLength(b.get()), 1u);
  BufferTruncate(b.get(), 0);
  EXPECT_STREQ(BufferCStr(b.get()), "");
}

// The end-of-file mark travels with the data in a swap. Swapping a buffer with itself succeeds, a
// null on either side gives 1, and clearing also removes the mark.
TEST(Buffer, SwapAndEof) {
  BufferPtr a(BufferNew(0)), b(BufferNew(16));
  BufferAppendString(a.get(), "first");
  BufferSetEof(a.get());
  EXPECT_EQ(BufferSwap(a.get(), b.get()), 0);
  EXPECT_TRUE(BufferIsEmpty(a.get()));
  EXPECT_FALSE(BufferIsEof(a.get()));
  EXPECT_STREQ(BufferCStr(b.get()), "first");
  EXPECT_TRUE(BufferIsEof(b.get()));
  EXPECT_EQ(BufferSwap(a.get(), a.get()), 0);
  EXPECT_EQ(BufferSwap(a.get(), nullptr), 1);
  EXPECT_EQ(BufferSwap(nullptr, b.get()), 1);
  BufferClear(b.get());
  EXPECT_FALSE(BufferIsEof(b.get()));
}

TEST(Buffer, TextAppends) {
  BufferPtr b(BufferNew(0));
  BufferAppendStringZ(b.get(), "one");
  BufferAppendStringZ(b.get(), "");
  BufferAppendFormatZ(b.get(), "%s-%d", "two", 2);
  BufferAppendFormat(b.get(), "%05.1f", 2.25);
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs. The literal is split before "002.2" because an octal
  // escape takes up to three digits: joined, "\0002.2" would lose two zeros. The value 2.25 is an
  // exact tie, rounded to the even digit 2 and padded with zeros to width 5.
  EXPECT_EQ(contents(b.get()), "one\0\0two-2\0"s + "002.2");
}

TEST(Buffer, TaggedEntries) {
  BufferPtr b(BufferNew(0));
  ASSERT_EQ(BufferAppendTaggedInt(b.get(), 7, -2), 0);
  ASSERT_EQ(BufferAppendTaggedU64(b.get(), 9, 0x0102030405060708ull), 0);
  ASSERT_EQ(BufferAppendTagged(b.get(), 3, "xyz", 3), 0);
  // A null source is valid with size 0 and yields a bare header.
  ASSERT_EQ(BufferAppendTagged(b.get(), 4, nullptr, 0), 0);
  // Payload plus 8 header bytes for the four entries: 4 + 8, 8 + 8, 3 + 8 and 0 + 8.
  ASSERT_EQ(BufferLength(b.get()), 12u + 16 + 11 + 8);

  struct Entry {
    u32 tag, len;
    std::string payload;
  };
  std::vector<Entry> got;
  const char *p = BufferData(b.get());
  const char *end = p + BufferLength(b.get());
  // Steps from entry to entry by the stored length, so one wrong length would upset all entries
  // after it.
  while (p < end) {
    Entry e;
    // Entries are packed without padding: the fourth starts at byte 12 + 16 + 11 = 39. The fields
    // are therefore copied out rather than read through a u32 pointer.
    memcpy(&e.tag, p, 4);
    memcpy(&e.len, p + 4, 4);
    e.payload.assign(p + 8, e.len);
    p += 8 + e.len;
    got.push_back(e);
  }
  ASSERT_EQ(got.size(), 4u);
  i32 i;
  memcpy(&i, got[0].payload.data(), 4);
  u64 u;
  memcpy(&u, got[1].payload.data(), 8);
  EXPECT_EQ(got[0].tag, 7u);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(got[1].tag, 9u);
  EXPECT_EQ(u, 0x0102030405060708ull);
  EXPECT_EQ(got[2].payload, "xyz");
  EXPECT_EQ(got[3].tag, 4u);
  EXPECT_EQ(got[3].len, 0u);
}

// A payload taken from the buffer's own bytes stays right when the entry
// makes the storage grow (and move).
TEST(Buffer, TaggedEntryOfItsOwnBytesSurvivesGrowth) {
  // 7 bytes and the NUL fill these 8 exactly, so the tagged append has to grow the storage its
  // source lies in.
  BufferPtr b(BufferNew(8));
  ASSERT_NE(BufferAppend(b.get(), "payload", 7), nullptr);
  ASSERT_EQ(b->capacity, 8u);
  ASSERT_EQ(BufferAppendTagged(b.get(), 5, BufferData(b.get()), 7), 0);
  ASSERT_GT(b->capacity, 8u);
  ASSERT_EQ(BufferLength(b.get()), 7u + 8 + 7);
  u32 header[2];
  // The header follows the 7 original bytes, which puts the copied payload at 7 + 8 = 15.
  memcpy(header, BufferData(b.get()) + 7, sizeof header);
  EXPECT_EQ(header[0], 5u);
  EXPECT_EQ(header[1], 7u);
  EXPECT_EQ(std::string(BufferData(b.get()) + 15, 7), "payload");
  expect_terminated(b.get());
}

TEST(Buffer, DescriptorsAndStreams) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  BufferPtr out(BufferNew(0));
  // Empty buffers return 0 before anything is written.
  EXPECT_EQ(BufferWriteFd(out.get(), fds[1]), 0);
  EXPECT_EQ(BufferWriteFdMax(out.get(), fds[1], 10), 0);
  BufferAppendString(out.get(), "hello world");
  // Writing does not consume: the buffer still holds all 11 bytes for the next call, and the pipe
  // ends up with 5 + 11 = 16.
  EXPECT_EQ(BufferWriteFdMax(out.get(), fds[1], 5), 0);
  EXPECT_EQ(BufferWriteFd(out.get(), fds[1]), 11);
  // With the write end closed, the third read below reports end of file (0) instead of blocking.
  close(fds[1]);

  BufferPtr in(BufferNew(0));
  BufferAppendString(in.get(), ">");
  EXPECT_EQ(BufferReadFd(in.get(), fds[0], 3), 3);
  // Asks for 100 but gets the 13 bytes left of 16, and the length must grow by 13.
  EXPECT_EQ(BufferReadFd(in.get(), fds[0], 100), 13);
  EXPECT_EQ(BufferReadFd(in.get(), fds[0], 100), 0);
  EXPECT_STREQ(BufferCStr(in.get()), ">hellohello world");
  close(fds[0]);

  EXPECT_EQ(BufferWriteFdMax(out.get(), -1, 3), 1);

  FILE *fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(BufferWriteFile(out.get(), fp), 11u);
  EXPECT_EQ(BufferWriteFileMax(out.get(), fp, 2), 0);
  // A stream needs a repositioning or flush between writing and reading.
  rewind(fp);
  // Zero-filled, so the 13 bytes read form a terminated string.
  char text[32] = {};
  EXPECT_EQ(fread(text, 1, sizeof text, fp), 13u);
  EXPECT_STREQ(text, "hello worldhe");
  fclose(fp);
}

TEST(Buffer, DumpPrintsSignedBytes) {
  BufferPtr b(BufferNew(0));
  BufferAppend(b.get(), "a\xff\0", 3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(BufferDump(b.get()), 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[97][-1][0]");
}

}  // namespace
