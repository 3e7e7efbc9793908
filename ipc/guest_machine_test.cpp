// Guest-machine records: order, copies, release and identifying hashes.
#include "ipc/guest_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/fnv.h"

namespace {

TEST(GuestMachine, HashesOfIdAndContext) {
  const u8 zeros[SVA_MACHINE_ID_LEN] = {};
  u64 h1 = 0, h2 = 0;
  sva_machine_info_hash(zeros, 1, 2, &h1, &h2);
  EXPECT_EQ(h1, fnv1a_64(zeros, sizeof zeros, FNV1A_64_OFFSET_BASIS));
  // The values 1 and 2 as 8-byte little-endian numbers: their low bytes land at index 0 and index
  // 8.
  const u8 ab[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(h2, fnv1a_64(ab, sizeof ab, h1));

  u64 swapped = 0, only_second = 0, only_first = 0;
  // Exchanging the values must change h2, which shows that their order counts. The calls from here
  // on also leave out one output at a time.
  sva_machine_info_hash(zeros, 2, 1, nullptr, &swapped);
  EXPECT_NE(swapped, h2);
  sva_machine_info_hash(zeros, 1, 2, nullptr, &only_second);
  EXPECT_EQ(only_second, h2);
  sva_machine_info_hash(zeros, 1, 2, &only_first, nullptr);
  EXPECT_EQ(only_first, h1);
}

TEST(GuestMachine, IdentityCopyPadsTheIdAndCopiesTheName) {
  sva_machine_info_t src{};
  strcpy(src.id, "short");
  src.name = const_cast<char *>("vm");
  sva_machine_info_t dst;
  // The fill makes each id byte that the copy fails to write show up as 'x'. It also turns the
  // pointer and the number into garbage, so both are set again below.
  memset(&dst, 'x', sizeof dst);
  dst.details = nullptr;
  dst.number = 7;
  sva_machine_identity_copy(&dst, &src);
  EXPECT_STREQ(dst.id, "short");
  // Index 5 is the first byte after "short" and index 36 the terminator, so the padding is checked
  // to the end.
  for (size_t i = 5; i <= SVA_MACHINE_ID_LEN; ++i) EXPECT_EQ(dst.id[i], '\0') << i;
  EXPECT_STREQ(dst.name, "vm");
  // The name must be a separate heap copy, because the release below would otherwise free a string
  // literal.
  EXPECT_NE(dst.name, src.name);
  EXPECT_EQ(dst.number, 7u);
  sva_machine_info_free_name(&dst);
  EXPECT_EQ(dst.name, nullptr);
}

TEST(GuestMachine, DetailsCopyAndRelease) {
  sva_machine_details_t details{};
  details.text[2] = const_cast<char *>("two");
  sva_machine_details_t *copy = sva_machine_details_copy(&details);
  EXPECT_STREQ(copy->text[2], "two");
  EXPECT_NE(copy->text[2], details.text[2]);
  EXPECT_EQ(copy->text[0], nullptr);
  EXPECT_EQ(sva_machine_details_copy(nullptr), nullptr);

  // The record comes from the heap because sva_machine_info_free frees the record itself, not just
  // what it points to.
  auto *record = static_cast<sva_machine_info_t *>(calloc(1, sizeof(sva_machine_info_t)));
  record->name = strdup("n");
  // From here the record owns the copy, so the test doesn't release it separately.
  record->details = copy;
  sva_machine_info_free(record);  // name, details and record; checked by the leak sanitizer
  // calloc leaves details NULL, which covers a record without details.
  auto *bare = static_cast<sva_machine_info_t *>(calloc(1, sizeof(sva_machine_info_t)));
  bare->name = strdup("n");
  sva_machine_info_free(bare);
  sva_machine_info_free(nullptr);
  sva_machine_details_free(nullptr);
}

TEST(GuestMachine, OrderByIdThenName) {
  sva_machine_info_t a{}, b{}, c{}, unnamed{};
  strcpy(a.id, "1");
  a.name = const_cast<char *>("b");
  strcpy(b.id, "1");
  b.name = const_cast<char *>("c");
  strcpy(c.id, "2");
  // "a" sorts before the other names, so c can only come after b if the id decides first.
  c.name = const_cast<char *>("a");
  strcpy(unnamed.id, "1");
  EXPECT_LT(compare_info(&a, &b), 0);
  EXPECT_GT(compare_info(&c, &b), 0);
  EXPECT_EQ(compare_info(&a, &a), 0);
  EXPECT_LT(compare_info(&unnamed, &a), 0);
  EXPECT_GT(compare_info(&a, &unnamed), 0);
}

}  // namespace
