/*
 * Checks the parameter list both through its functions and through its raw bytes. Lists are built
 * in aligned stack blocks by ParamListInit and ParamListAdd, then read back by helpers; tags_of
 * walks the layout by itself, so a mistake in the library's own walk would show. The cases cover
 * capacity limits, byte layout, the newest-first order, argument errors, the constant list and the
 * heap-allocated list with ids.
 */
#include "platform/param_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The tags of a list from front to back, walking the raw layout.
std::vector<u32> tags_of(const param_list *list) {
  std::vector<u32> tags;
  const u8 *p = reinterpret_cast<const u8 *>(list);
  for (;;) {
    u32 tag, length;
    memcpy(&tag, p, 4);
    memcpy(&length, p + 4, 4);
    if (tag == 0) break;
    tags.push_back(tag);
    p += 8 + length;
  }
  return tags;
}

std::string payload(const param_list *list, u32 tag) {
  const void *data = nullptr;
  size_t length = 0;
  // A missing tag gives a marker text, which keeps it apart from an entry with an empty payload.
  if (ParamListGet(list, tag, &data, &length) != 0) return "<missing>";
  return std::string(static_cast<const char *>(data), length);
}

u64 u64_payload(const param_list *list, u32 tag) {
  const void *data = nullptr;
  size_t length = 0;
  EXPECT_EQ(ParamListGet(list, tag, &data, &length), 0);
  EXPECT_EQ(length, 8u);
  u64 v;
  // The payload may sit at any offset, so it is copied out and not read through a u64 pointer.
  memcpy(&v, data, 8);
  return v;
}

TEST(ParamList, AddNeedsRoomForEntryAndTerminator) {
  // The five-byte payload needs 8 + 5 + 8 = 21 bytes. A capacity of 20 is one short and leaves the
  // empty list of 8 bytes; 21 fits exactly.
  struct Case {
    size_t capacity;
    int result;
    size_t size_after;
  } cases[] = {{20, 7009, 8}, {21, 0, 21}, {64, 0, 21}};
  for (const Case &c : cases) {
    alignas(8) u8 block[64];
    // The fill pattern makes a write beyond the stated capacity visible in the loop below.
    memset(block, 0xAA, sizeof block);
    ASSERT_EQ(ParamListInit(block, c.capacity), 0);
    param_list *list = reinterpret_cast<param_list *>(block);
    EXPECT_EQ(ParamListAdd(list, c.capacity, 5, "hello", 5), c.result) << c.capacity;
    EXPECT_EQ(ParamListSize(list), c.size_after) << c.capacity;
    for (size_t i = c.capacity; i < sizeof block; ++i)
      ASSERT_EQ(block[i], 0xAA) << "wrote past the capacity " << c.capacity;
  }
}

TEST(ParamList, ExactLayoutNewestFirst) {
  alignas(8) u8 block[64];
  ASSERT_EQ(ParamListInit(block, sizeof block), 0);
  param_list *list = reinterpret_cast<param_list *>(block);
  ASSERT_EQ(ParamListAdd(list, sizeof block, 3, "abc", 3), 0);
  ASSERT_EQ(ParamListAdd(list, sizeof block, 22, "s", 1), 0);
  const u32 t22 = 22, l1 = 1, t3 = 3, l3 = 3, zero = 0;
  // Entry 22 with one byte, entry 3 with three, then the terminator: 9 + 11 + 8 = 28 bytes without
  // padding.
  u8 expected[8 + 1 + 8 + 3 + 8];
  u8 *e = expected;
  // Tag 22 was added last, so it comes first; each step of e is the header's 8 bytes plus the
  // payload.
  memcpy(e, &t22, 4), memcpy(e + 4, &l1, 4), e[8] = 's', e += 9;
  memcpy(e, &t3, 4), memcpy(e + 4, &l3, 4), memcpy(e + 8, "abc", 3), e += 11;
  memcpy(e, &zero, 4), memcpy(e + 4, &zero, 4);
  ASSERT_EQ(ParamListSize(list), sizeof expected);
  EXPECT_EQ(memcmp(block, expected, sizeof expected), 0);
}

TEST(ParamList, GetFindsNewestAndRemoveUncoversOlder) {
  alignas(8) u8 block[128];
  ASSERT_EQ(ParamListInit(block, sizeof block), 0);
  param_list *list = reinterpret_cast<param_list *>(block);
  // Odd payload lengths put later headers at unaligned offsets.
  ASSERT_EQ(ParamListAdd(list, sizeof block, 7, "old", 3), 0);
  ASSERT_EQ(ParamListAdd(list, sizeof block, 9, "x", 1), 0);
  ASSERT_EQ(ParamListAdd(list, sizeof block, 7, "newer", 5), 0);
  // A repeated tag does not replace the earlier entry; both stay in the list, and lookups meet the
  // newer one first.
  EXPECT_EQ(tags_of(list), (std::vector<u32>{7, 9, 7}));
  EXPECT_EQ(payload(list, 7), "newer");
  EXPECT_EQ(payload(list, 9), "x");
  EXPECT_EQ(ParamListHas(list, 9), 1);
  EXPECT_EQ(ParamListHas(list, 8), 0);

  // Only the first entry with the tag goes, so the older payload shows again.
  EXPECT_EQ(ParamListRemove(list, 7), 0);
  EXPECT_EQ(payload(list, 7), "old");
  EXPECT_EQ(ParamListRemove(list, 9), 0);
  EXPECT_EQ(ParamListRemove(list, 9), 7016);
  EXPECT_EQ(payload(list, 9), "<missing>");
  EXPECT_EQ(ParamListRemove(list, 7), 0);
  // With the last entry removed, just the 8-byte terminator remains.
  EXPECT_EQ(ParamListSize(list), 8u);
  EXPECT_TRUE(tags_of(list).empty());
}

TEST(ParamList, InvalidArguments) {
  alignas(8) u8 block[32];
  ASSERT_EQ(ParamListInit(block, sizeof block), 0);
  param_list *list = reinterpret_cast<param_list *>(block);
  const void *data = nullptr;
  size_t length = 0;
  // One byte less than a terminator needs.
  EXPECT_EQ(ParamListInit(block, 7), 7009);
  EXPECT_EQ(ParamListSize(nullptr), 0u);
  EXPECT_EQ(ParamListHas(nullptr, 2), 0);
  EXPECT_EQ(ParamListGet(nullptr, 2, &data, &length), 7010);
  EXPECT_EQ(ParamListGet(list, 2, nullptr, &length), 7010);
  EXPECT_EQ(ParamListGet(list, 2, &data, nullptr), 7010);
  EXPECT_EQ(ParamListGet(list, 2, &data, &length), 7016);
  EXPECT_EQ(ParamListRemove(nullptr, 2), 7010);
  EXPECT_EQ(ParamListAdd(nullptr, 32, 2, nullptr, 0), 7010);
  // Tag 0 would end the list early; payload bytes must exist.
  EXPECT_EQ(ParamListAdd(list, sizeof block, 0, nullptr, 0), 7010);
  // A null payload is refused only with a non-zero length; an entry with no payload may pass null.
  EXPECT_EQ(ParamListAdd(list, sizeof block, 4, nullptr, 3), 7010);
  EXPECT_EQ(ParamListSize(list), 8u);
}

TEST(ParamList, EncodedNameConstant) {
  EXPECT_EQ(sizeof QOR_FILENAME_ATTR_ENCODED, 16u);
  // Two headers of 8 bytes: the entry without payload and the terminator.
  EXPECT_EQ(ParamListSize(QOR_FILENAME_ATTR_ENCODED), 16u);
  EXPECT_EQ(tags_of(QOR_FILENAME_ATTR_ENCODED), std::vector<u32>{PARAM_TAG_ENCODED_NAME});
  EXPECT_EQ(payload(QOR_FILENAME_ATTR_ENCODED, PARAM_TAG_ENCODED_NAME), "");
}

TEST(ParamList, NewWithIds) {
  const u64 none = static_cast<u64>(-1);
  alignas(8) u8 src_block[32];
  ASSERT_EQ(ParamListInit(src_block, sizeof src_block), 0);
  param_list *src = reinterpret_cast<param_list *>(src_block);
  // Uses 8 + 3 + 8 = 19 of the 32 bytes and gives the copy one entry to carry over.
  ASSERT_EQ(ParamListAdd(src, sizeof src_block, 22, "ads", 3), 0);

  // The expected tags run newest first: ids 1 and 2 with options 3, 4 and 5 give 12, 11, 10, 8, 9.
  // An option of -1 leaves no entry, and a zero id suppresses both ids and all options, so just
  // the copied entry 22 remains.
  struct Case {
    const param_list *src;
    u64 id_a, id_b, opt1, opt2, opt3;
    std::vector<u32> tags;
  } cases[] = {
      {nullptr, 1, 2, 3, 4, 5, {12, 11, 10, 8, 9}},
      {src, 1, 2, none, 4, none, {11, 8, 9, 22}},
      {src, 0, 2, 3, 4, 5, {22}},
      {src, 1, 0, 3, 4, 5, {22}},
      {nullptr, 0, 0, none, none, none, {}},
  };
  for (const Case &c : cases) {
    param_list *list = ParamListNewWithIds(c.src, c.id_a, c.id_b, c.opt1, c.opt2, c.opt3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(tags_of(list), c.tags);
    // Ids are in the list only when both are non-zero, so the values are looked up under the same
    // condition.
    if (c.id_a && c.id_b) {
      EXPECT_EQ(u64_payload(list, PARAM_TAG_ID_A), c.id_a);
      EXPECT_EQ(u64_payload(list, PARAM_TAG_ID_B), c.id_b);
      if (c.opt2 != none) {
        EXPECT_EQ(u64_payload(list, PARAM_TAG_OPT2), c.opt2);
      }
    }
    if (c.src) {
      EXPECT_EQ(payload(list, 22), "ads");
    }
    // The list comes from malloc and belongs to the caller.
    free(list);
  }
}

}  // namespace
