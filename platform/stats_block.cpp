// The statistics block: filling sections, copying and the total.
#include "platform/stats_block.h"

#include <cstring>

#include "platform/qor_time.h"
#include "platform/str.h"

void stats_total_recompute(stats_block *block) {
  if (!block) return;
  stats_block_section &total = block->section[STATS_TOTAL_SECTION];
  // Clears the name and the zero field too. Since time starts at 0, section times before the epoch
  // never become the total's.
  memset(&total, 0, sizeof total);
  for (int i = 0; i < STATS_SCANNER_SECTIONS; ++i) {
    const stats_block_section &s = block->section[i];
    total.count_a += s.count_a;
    total.count_b += s.count_b;
    total.count_c += s.count_c;
    total.count_d += s.count_d;
    total.count_e += s.count_e;
    if (s.time > total.time) total.time = s.time;
  }
}

void stats_block_copy(stats_block *dst, const stats_block *src, int part) {
  if (!dst || !src) return;
  if (part == 0) {
    memcpy(dst->section, src->section, STATS_SCANNER_SECTIONS * sizeof(stats_block_section));
  } else if (part >= 1 && part <= STATS_SCANNER_SECTIONS) {
    dst->section[part - 1] = src->section[part - 1];
  } else if (part == 5) {
    // Returns before the rebuild, so the total arrives as src has it, even if it does not match
    // the sections.
    memcpy(dst, src, sizeof *dst);
    return;
  } else {
    return;
  }
  stats_total_recompute(dst);
}

// counters needs at least four elements; counters[1] is not used.
void stats_section_set(stats_block *block, int index, const u64 counters[], const char *name) {
  // Scanner index 3 has no section; index 4 fills the fourth.
  static const int kSectionOfIndex[] = {0, 1, 2, -1, 3};
  if (!block || index < 0 || index > 4 || kSectionOfIndex[index] < 0) return;
  stats_block_section &s = block->section[kSectionOfIndex[index]];
  // Leaves count_e at 0, and the name empty when none is given.
  memset(&s, 0, sizeof s);
  s.count_a = counters[0];
  s.count_b = counters[2];
  s.count_d = counters[3];
  // 100, 30 and 20 give 50. The subtraction is unsigned and wraps: 1 - 5 - 3 becomes 2^64 - 7.
  s.count_c = counters[0] - counters[2] - counters[3];
  if (name) StrCopy(s.name, sizeof s.name, name);
  s.time = qor_time();
}
