/*
 * Checks the statistics block by filling sections with known values and comparing results byte for
 * byte or field by field. Blocks live on the heap, and tests that expect untouched parts keep a
 * copy from before the call. The cases cover the mapping of scanner indexes, wrapping and cut
 * names, the total, and which sections each part number copies.
 */
#include "platform/stats_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/qor_time.h"

namespace {

std::unique_ptr<stats_block> zeroed_block() {
  auto block = std::make_unique<stats_block>();
  memset(block.get(), 0, sizeof *block);
  return block;
}

// Each counter gets its own offset from base, so two swapped fields would give wrong sums. The
// zero field is left as it was.
void fill_section(stats_block *b, int section, u64 base, i64 time) {
  stats_block_section &s = b->section[section];
  s.count_a = base + 1;
  s.count_b = base + 2;
  s.count_c = base + 3;
  s.count_d = base + 4;
  s.count_e = base + 5;
  snprintf(s.name, sizeof s.name, "scanner%d", section);
  s.time = time;
}

TEST(StatsBlock, SectionSetMapsScannerIndexesToSections) {
  // The 99 and the 7s must not turn up in the section: only elements 0, 2 and 3 are read.
  const u64 counters[13] = {100, 99, 30, 20, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  struct Case {
    int index;
    int section;  // -1: block unchanged
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, -1}, {4, 3}, {5, -1}, {-1, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    auto block = zeroed_block();
    // A non-zero pattern shows both stray writes and fields the call failed to clear, such as
    // count_e and zero.
    memset(block.get(), 0x5A, sizeof *block);
    auto before = std::make_unique<stats_block>(*block);
    // Taken before the call, so that the stamp must lie between this time and the one read
    // afterwards.
    const i64 start = qor_time();
    stats_section_set(block.get(), c.index, counters, "on-demand");
    if (c.section < 0) {
      EXPECT_EQ(memcmp(block.get(), before.get(), sizeof *block), 0);
      continue;
    }
    for (int i = 0; i <= STATS_TOTAL_SECTION; ++i)
      if (i != c.section) {
        EXPECT_EQ(memcmp(&block->section[i], &before->section[i], sizeof(stats_block_section)), 0);
      }
    const stats_block_section &s = block->section[c.section];
    EXPECT_EQ(s.count_a, 100u);
    EXPECT_EQ(s.count_b, 30u);
    EXPECT_EQ(s.count_c, 50u);
    EXPECT_EQ(s.count_d, 20u);
    EXPECT_EQ(s.count_e, 0u);
    EXPECT_STREQ(s.name, "on-demand");
    EXPECT_EQ(s.name[sizeof s.name - 1], 0);
    EXPECT_GE(s.time, start);
    EXPECT_LE(s.time, qor_time());
    EXPECT_EQ(s.zero, 0u);
  }
}

TEST(StatsBlock, SectionSetWrapsCountCAndCutsLongNames) {
  const u64 counters[4] = {1, 0, 5, 3};
  auto block = zeroed_block();
  // Longer than the 4096-byte field, which holds 4095 characters and the terminator.
  const std::string long_name(5000, 'n');
  stats_section_set(block.get(), 0, counters, long_name.c_str());
  EXPECT_EQ(block->section[0].count_c, static_cast<u64>(1) - 5 - 3);
  EXPECT_EQ(strlen(block->section[0].name), 4095u);

  // Reuses the section just filled: without a name the old one must go, not stay.
  stats_section_set(block.get(), 0, counters, nullptr);
  EXPECT_EQ(block->section[0].name[0], 0);
}

TEST(StatsBlock, TotalSumsTheFourSectionsAndKeepsTheLatestTime) {
  auto block = zeroed_block();
  // The bases 0, 10, 20 and 30 make count_a 1 + 11 + 21 + 31 = 64; each following counter adds 4
  // more.
  fill_section(block.get(), 0, 0, -5);
  fill_section(block.get(), 1, 10, -2);
  fill_section(block.get(), 2, 20, -9);
  fill_section(block.get(), 3, 30, -7);
  // Garbage in the total shows that it is rebuilt from nothing, not added to.
  memset(&block->section[STATS_TOTAL_SECTION], 0x77, sizeof(stats_block_section));
  stats_total_recompute(block.get());
  const stats_block_section &t = block->section[STATS_TOTAL_SECTION];
  EXPECT_EQ(t.count_a, 64u);
  EXPECT_EQ(t.count_b, 68u);
  EXPECT_EQ(t.count_c, 72u);
  EXPECT_EQ(t.count_d, 76u);
  EXPECT_EQ(t.count_e, 80u);
  // All times before the epoch: the total starts from 0 and keeps it.
  EXPECT_EQ(t.time, 0);
  EXPECT_EQ(t.name[0], 0);
  EXPECT_EQ(t.zero, 0u);

  // One time after the epoch is enough to replace the starting 0.
  block->section[2].time = 1700000000;
  stats_total_recompute(block.get());
  EXPECT_EQ(block->section[STATS_TOTAL_SECTION].time, 1700000000);
  stats_total_recompute(nullptr);
}

TEST(StatsBlock, CopySelectsSectionsAndRecomputesTheTotalExceptForTheWholeBlock) {
  auto src = zeroed_block();
  for (int i = 0; i < 4; ++i) fill_section(src.get(), i, 100 * (i + 1), 1000 + i);
  // A total that does not match the sections.
  fill_section(src.get(), STATS_TOTAL_SECTION, 7, 42);

  struct Case {
    int part;
    bool copied[4];
    bool recomputed;  // else: the total is src's (part 5) or untouched
  };
  const Case cases[] = {
      {0, {true, true, true, true}, true},      {1, {true, false, false, false}, true},
      {2, {false, true, false, false}, true},   {3, {false, false, true, false}, true},
      {4, {false, false, false, true}, true},   {5, {true, true, true, true}, false},
      {6, {false, false, false, false}, false}, {-1, {false, false, false, false}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.part);
    auto dst = zeroed_block();
    // All of dst's sections differ from src's in counters and time, so a section copied by mistake
    // is noticed.
    for (int i = 0; i < 4; ++i) fill_section(dst.get(), i, 1, 1);
    auto before = std::make_unique<stats_block>(*dst);
    stats_block_copy(dst.get(), src.get(), c.part);
    for (int i = 0; i < 4; ++i) {
      const stats_block *expect = c.copied[i] ? src.get() : before.get();
      EXPECT_EQ(memcmp(&dst->section[i], &expect->section[i], sizeof(stats_block_section)), 0)
          << "section " << i;
    }
    const stats_block_section &total = dst->section[STATS_TOTAL_SECTION];
    if (c.recomputed) {
      // The expected total comes from recomputing a copy of dst, whose four sections were checked
      // just above.
      auto expect = std::make_unique<stats_block>(*dst);
      stats_total_recompute(expect.get());
      EXPECT_EQ(memcmp(&total, &expect->section[STATS_TOTAL_SECTION], sizeof total), 0);
    } else {
      const stats_block *expect = c.part == 5 ? src.get() : before.get();
      EXPECT_EQ(memcmp(&total, &expect->section[STATS_TOTAL_SECTION], sizeof total), 0);
    }
  }
  stats_block_copy(nullptr, src.get(), 0);
  stats_block_copy(src.get(), nullptr, 0);
  // 7 + 1 = 8 is the mismatched total set at the start; a rebuild of src would have given 101 +
  // 201 + 301 + 401 = 1004.
  EXPECT_EQ(src->section[STATS_TOTAL_SECTION].count_a, 8u);
}

}  // namespace
