// The statistics block: the scanners' counters as the daemon reports them to
// other processes, four scanner sections and their total (host byte order).
#pragma once

#include <cstddef>

#include "platform/types.h"

enum : int {
  STATS_SCANNER_SECTIONS = 4,
  STATS_TOTAL_SECTION = 4,
  STATS_NAME_SIZE = 4096,
};

struct stats_block_section {
  u64 count_a;
  u64 count_b;
  u64 count_c;  // count_a - count_b - count_d
  u64 count_d;
  u64 count_e;
  char name[STATS_NAME_SIZE];
  i64 time;  // seconds since the epoch when the section was filled
  u64 zero;
};

struct stats_block {
  stats_block_section section[STATS_SCANNER_SECTIONS + 1];
};

static_assert(sizeof(stats_block_section) == 4152, "section layout");
static_assert(offsetof(stats_block_section, name) == 40, "section layout");
static_assert(offsetof(stats_block_section, time) == 4136, "section layout");
static_assert(sizeof(stats_block) == 20760, "block layout");

// Rebuilds the total section from sections 0-3; NULL does nothing.
void stats_total_recompute(stats_block *block);

// part 0: sections 0-3, then the total is rebuilt; 1-4: section part-1, then
// the total is rebuilt; 5: the whole block as it is; other parts nothing.
// Either NULL does nothing.
void stats_block_copy(stats_block *dst, const stats_block *src, int part);

// Fills the section of scanner index 0, 1, 2 or 4 (sections 0-3) from the
// scanner's counters and name (NULL for none) and stamps the current time;
// other indexes do nothing. The total is left to stats_total_recompute.
void stats_section_set(stats_block *block, int index, const u64 counters[], const char *name);
