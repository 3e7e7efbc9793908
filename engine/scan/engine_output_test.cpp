// The readers of engine output accept well-formed blocks and refuse every
// block with a size, offset or text outside it.
#include "engine/scan/engine_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/lasterr.h"

namespace {

// Builds engine blocks byte by byte and runs both readers over good and damaged ones. Word and
// Text append and return the offset where they wrote, so a builder can leave a zero word and fill
// it with Set once the target's place is known. The tests take a good block from two_records or
// modification_list and mostly damage one value or the length, so a refusal can be traced to that
// change.
struct Block {
  std::vector<u8> bytes;
  size_t Word(u32 w) {
    bytes.insert(bytes.end(), reinterpret_cast<u8 *>(&w), reinterpret_cast<u8 *>(&w) + 4);
    return bytes.size() - 4;
  }
  void Set(size_t at, u32 w) { memcpy(bytes.data() + at, &w, 4); }
  u32 Text(const std::u16string &t) {
    const u32 at = static_cast<u32>(bytes.size());
    const u8 *p = reinterpret_cast<const u8 *>(t.c_str());
    bytes.insert(bytes.end(), p, p + (t.size() + 1) * 2);
    return at;
  }
};

// A query buffer of two records with their texts after them.
Block two_records() {
  Block b;
  b.Word(0);
  b.Word(0);
  b.Word(0);
  // The record count is the fourth header word, at byte 12; word 0 gets the total size at the end.
  b.Word(2);
  const size_t offsets = b.Word(0);
  b.Word(0);
  for (int r = 0; r < 2; r++) {
    // The two record offsets fill bytes 16 to 23, so the first record starts at 24.
    const u32 record = static_cast<u32>(b.bytes.size());
    b.Set(offsets + 4 * r, record);
    b.Word(0x41A00001 + r);
    const size_t text_words = b.Word(0);
    for (int t = 1; t < 4; t++) b.Word(0);
    const std::u16string texts[] = {u"obj", u"threat" + std::u16string(1, u'0' + r), u"", u"info"};
    // Text offsets are relative to the record: the first record's five words end at byte 44, so
    // "obj" gets 44 - 24 = 20.
    for (int t = 0; t < 4; t++) b.Set(text_words + 4 * t, b.Text(texts[t]) - record);
  }
  b.Set(0, static_cast<u32>(b.bytes.size()));
  return b;
}

TEST(QueryBuffer, ReadsEveryRecordAndText) {
  Block b = two_records();
  std::vector<QueryRecord> records;
  ASSERT_TRUE(query_buffer_read(b.bytes.data(), b.bytes.size(), &records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].code, 0x41A00002u);
  EXPECT_EQ(records[1].texts[1], u"threat1");
  EXPECT_EQ(records[1].texts[2], u"");
  EXPECT_EQ(records[0].texts[3], u"info");
  EXPECT_EQ(query_buffer_needed(b.bytes.data(), b.bytes.size()), b.bytes.size());
}

TEST(QueryBuffer, RefusesWhatLiesOutsideTheBlock) {
  const Block good = two_records();
  u32 record0;
  memcpy(&record0, good.bytes.data() + 16, 4);
  // at and value patch one word, and cut drops bytes from the end. The good block has 136 bytes.
  // The text offset 0xFFFFFFF0 added to record 24 would wrap to 8, inside the block, in 32 bits,
  // so that row also proves the 64-bit sum. Cutting 2 bytes removes the terminator of the last
  // "info".
  const struct {
    const char *fault;
    size_t at;
    u32 value;
    size_t cut;
  } cases[] = {
      {"count past the offsets", 12, 1000, 0},
      {"record offset past the end", 16, static_cast<u32>(good.bytes.size()), 0},
      {"record cut by the end", 16, static_cast<u32>(good.bytes.size() - 8), 0},
      {"text offset past the end", record0 + 8, 0xFFFFFFF0u, 0},
      {"text not ended", 0, 0, 2},
      {"header cut", 0, 0, good.bytes.size() - 10},
  };
  for (const auto &c : cases) {
    Block b = good;
    // A value of 0 means no patch, so the last two rows change the length alone.
    if (c.value) b.Set(c.at, c.value);
    b.bytes.resize(b.bytes.size() - c.cut);
    // Starts with one record so that the check for an empty vector proves the reader cleared it;
    // the last error is zeroed for the same reason.
    std::vector<QueryRecord> records(1);
    qor_lasterr_set(QOR_KIND_OWN, 0);
    EXPECT_FALSE(query_buffer_read(b.bytes.data(), b.bytes.size(), &records)) << c.fault;
    EXPECT_TRUE(records.empty()) << c.fault;
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, 10)) << c.fault;
  }
  Block huge;
  huge.Word(kQueryBufferMax + 1);
  EXPECT_EQ(query_buffer_needed(huge.bytes.data(), huge.bytes.size()), 0u);
  EXPECT_EQ(query_buffer_needed(huge.bytes.data(), 3), 0u);
}

Block modification_list(const std::vector<std::vector<u32>> &entries) {
  Block b;
  b.Word(static_cast<u32>(entries.size()));
  for (const auto &e : entries) {
    for (u32 w : e) b.Word(w);
  }
  b.bytes.insert(b.bytes.end(), {'A', 'B', 'C', 'D'});
  return b;
}

TEST(ModificationList, ReadsEntriesInsideTheBlockAndObject) {
  // Data starts after the count word and two 12-byte entries, at byte 28. The lists using this
  // offset need two entries, or it would no longer point at "ABCD".
  const u32 data = 4 + 2 * 12;
  // The second position equals the object size of 10, the highest one accepted.
  Block b = modification_list({{0, data, 2}, {10, data + 2, 2}});
  std::vector<Modification> entries;
  ASSERT_TRUE(modification_list_read(b.bytes.data(), b.bytes.size(), 10, &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].position, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(entries[1].data), entries[1].length), "CD");

  Block empty = modification_list({});
  // Passing 4 as the size hides the trailing "ABCD", so a lone count of 0 is enough for a valid
  // list.
  EXPECT_TRUE(modification_list_read(empty.bytes.data(), 4, 0, &entries));
  EXPECT_TRUE(entries.empty());

  // The block is 32 bytes long, so 4 data bytes follow offset 28 and a length of 5 is one too
  // many.
  const struct {
    const char *fault;
    std::vector<std::vector<u32>> entries;
  } cases[] = {
      {"positions decrease", {{5, data, 1}, {4, data, 1}}},
      {"position past the object", {{11, data, 1}, {11, data, 1}}},
      {"data past the block", {{0, data, 5}, {1, data, 1}}},
      {"data offset past the block", {{0, 0xFFFFFFFF, 1}, {1, data, 1}}},
  };
  for (const auto &c : cases) {
    Block bad = modification_list(c.entries);
    EXPECT_FALSE(modification_list_read(bad.bytes.data(), bad.bytes.size(), 10, &entries))
        << c.fault;
    EXPECT_TRUE(entries.empty());
  }
  Block count = modification_list({{0, data, 1}});
  // The block has 20 bytes, room for (20 - 4) / 12 = 1 entry, so a count of 3 is refused before an
  // entry is read.
  count.Set(0, 3);
  EXPECT_FALSE(modification_list_read(count.bytes.data(), count.bytes.size(), 10, &entries));
}

}  // namespace
