// The adaptive model of the RAR 1.5 method (see rar15_model.h).
#include "update/rar/rar15_model.h"

#include <cstring>

namespace {

// In each pair, the kDec table is indexed from the code's shortest length and holds the exclusive
// end of that length's codes. The kPos table is indexed by the length itself, hence its unused
// leading zeros. A repeated limit marks a length without codes: the second 0xf200 here means there
// are no 11-bit codes.
constexpr u32 kDecL1[] = {0x8000, 0xa000, 0xc000, 0xd000, 0xe000, 0xea00,
                          0xee00, 0xf000, 0xf200, 0xf200, 0xffff};
constexpr u32 kPosL1[] = {0, 0, 0, 2, 3, 5, 7, 11, 16, 20, 24, 32, 32};
constexpr u32 kDecL2[] = {0xa000, 0xc000, 0xd000, 0xe000, 0xea00,
                          0xee00, 0xf000, 0xf200, 0xf240, 0xffff};
constexpr u32 kPosL2[] = {0, 0, 0, 0, 5, 7, 9, 13, 18, 22, 26, 34, 36};
constexpr u32 kDecHf0[] = {0x8000, 0xc000, 0xe000, 0xf200, 0xf200,
                           0xf200, 0xf200, 0xf200, 0xffff};
constexpr u32 kPosHf0[] = {0, 0, 0, 0, 0, 8, 16, 24, 33, 33, 33, 33, 33};
constexpr u32 kDecHf1[] = {0x2000, 0xc000, 0xe000, 0xf000, 0xf200, 0xf200, 0xf7e0, 0xffff};
constexpr u32 kPosHf1[] = {0, 0, 0, 0, 0, 0, 4, 44, 60, 76, 80, 80, 127};
constexpr u32 kDecHf2[] = {0x1000, 0x2400, 0x8000, 0xc000, 0xfa00, 0xffff, 0xffff, 0xffff};
constexpr u32 kPosHf2[] = {0, 0, 0, 0, 0, 0, 2, 7, 53, 117, 233, 0, 0};
constexpr u32 kDecHf3[] = {0x0800, 0x2400, 0xee00, 0xfe80, 0xffff, 0xffff, 0xffff};
constexpr u32 kPosHf3[] = {0, 0, 0, 0, 0, 0, 0, 2, 16, 218, 251, 0, 0};
constexpr u32 kDecHf4[] = {0xff00, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};
constexpr u32 kPosHf4[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0};

// rar15_short_length replaces entry 1 here, and entry 3 of kShortLength2, with buf60 + 3. When
// buf60 is 0, that 3-bit code 0xa0 also covers 0xb0, the code of index 14; when it is 1, the two
// codes are distinct.
constexpr u8 kShortLength1[15] = {1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4};
constexpr u8 kShortCode1[15] = {0,    0xa0, 0xd0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe,
                                0xff, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0};
constexpr u8 kShortLength2[15] = {2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4};
constexpr u8 kShortCode2[15] = {0,    0x40, 0x60, 0xa0, 0xd0, 0xe0, 0xf0, 0xf8,
                                0xfc, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0};

// Ranks restart in eight groups of 32 places.
void correct_ranks(u16 *set, u8 *n_to_place) {
  // Places 0 to 31 get rank 7 and the last 32 get rank 0. The high byte, which holds the value, is
  // kept.
  for (int group = 7, at = 0; group >= 0; --group)
    for (int j = 0; j < 32; ++j, ++at) set[at] = static_cast<u16>((set[at] & ~0xFF) | group);
  memset(n_to_place, 0, 256);
  // Each counter points to the first place of its group: rank 6 at 32, rank 0 at 224. Rank 7 keeps
  // the 0 from the memset.
  for (int i = 6; i >= 0; --i) n_to_place[i] = static_cast<u8>((7 - i) * 32);
}

// Moves the entry at place to the next free slot of its rank and bumps
// the rank; rank overflow (the condition) renumbers the table first.
template <typename Overflow>
u16 promote(u16 *set, u8 *n_to_place, u32 place, Overflow overflow) {
  // After a renumbering the entry has a new rank, so it is read again. Ranks are then at most 7,
  // so the second pass can't overflow. For example, right after renumbering, place 40 has rank 6:
  // it swaps with place 32 and becomes rank 7, and the counter of rank 6 moves to 33.
  for (;;) {
    const u16 value = set[place];
    const u32 next = value + 1u;
    const u32 new_place = n_to_place[value & 0xFF]++;
    if (overflow(next)) {
      correct_ranks(set, n_to_place);
      continue;
    }
    // This copy must come first: when both places are the same, the next line still leaves the
    // bumped entry there.
    set[place] = set[new_place];
    set[new_place] = static_cast<u16>(next);
    return value;
  }
}

// Starting from 0x80, the eighth call reaches 0x100: grow falls back to 0x90 and shrink is halved.
void update_ratio(u32 *grow, u32 *shrink) {
  *grow += 16;
  if (*grow > 0xFF) {
    *grow = 0x90;
    *shrink >>= 1;
  }
}

}  // namespace

// The first number must be the length that limits[0] belongs to, because decoding counts up from
// it and uses the result as the index into positions.
const Rar15Code kRar15L1{2, kDecL1, kPosL1};
const Rar15Code kRar15L2{3, kDecL2, kPosL2};
const Rar15Code kRar15Hf0{4, kDecHf0, kPosHf0};
const Rar15Code kRar15Hf1{5, kDecHf1, kPosHf1};
const Rar15Code kRar15Hf2{5, kDecHf2, kPosHf2};
const Rar15Code kRar15Hf3{6, kDecHf3, kPosHf3};
const Rar15Code kRar15Hf4{8, kDecHf4, kPosHf4};

u32 rar15_decode_num(const Rar15Code &code, u32 bits16, u32 *length) {
  // The low 4 bits are dropped, as no code in these tables is longer than 12 bits.
  const u32 num = bits16 & 0xFFF0;
  u32 i = 0;
  u32 len = code.first_length;
  // Every table ends with 0xffff, above any masked value.
  while (code.limits[i] <= num) {
    ++i;
    ++len;
  }
  *length = len;
  // With kRar15L1 and 0xb000, the scan stops at limit 0xc000 with length 4: (0xb000 - 0xa000) >>
  // 12 = 1, plus positions[4] = 3, gives 4.
  return ((num - (i ? code.limits[i - 1] : 0)) >> (16 - len)) + code.positions[len];
}

void rar15_reset(Rar15State *s) {
  for (u32 i = 0; i < 256; ++i) {
    // The high byte is the value and the low byte its rank. ch_set_a holds bare values, as it is
    // reordered without ranks.
    s->ch_set[i] = s->ch_set_b[i] = static_cast<u16>(i << 8);
    s->ch_set_a[i] = static_cast<u16>(i);
    // Values run downwards after the first: 0, 255, 254, down to 1.
    s->ch_set_c[i] = static_cast<u16>(((~i + 1) & 0xFF) << 8);
  }
  memset(s->n_to_place, 0, sizeof s->n_to_place);
  memset(s->n_to_place_b, 0, sizeof s->n_to_place_b);
  memset(s->n_to_place_c, 0, sizeof s->n_to_place_c);
  correct_ranks(s->ch_set_b, s->n_to_place_b);
  memset(s->old_dist, 0, sizeof s->old_dist);
  s->old_dist_index = 0;
  s->last_dist = 0;
  s->last_length = 0;
  s->avr_plc_b = s->avr_ln1 = s->avr_ln2 = s->avr_ln3 = 0;
  s->num_huf = 0;
  s->buf60 = 0;
  // This starting average selects kRar15Hf1 for literals, while avr_plc_b at 0 selects kRar15Hf0.
  s->avr_plc = 0x3500;
  s->max_dist3 = 0x2001;
  s->nhfb = s->nlzb = 0x80;
}

// The rank tables, averages and old distances stay as they are, so a solid entry goes on with what
// earlier entries taught the model.
void rar15_start_entry(Rar15State *s) {
  s->flags_count = 0;
  s->flag_buf = 0;
  s->st_mode = false;
  s->l_count = 0;
}

u8 rar15_take_literal(Rar15State *s, u32 place) {
  // kRar15Hf4 can yield place 256, which the mask turns into 0. Ranks above 0xA1 force a
  // renumbering.
  const u16 value = promote(s->ch_set, s->n_to_place, place & 0xFF,
                            [](u32 next) { return (next & 0xFF) > 0xA1; });
  return static_cast<u8>(value >> 8);
}

u8 rar15_take_flags(Rar15State *s, u32 place) {
  // A low byte of 0 means that rank 0xFF would carry into the value byte, so the table is
  // renumbered before that is stored.
  const u16 value = promote(s->ch_set_c, s->n_to_place_c, place & 0xFF,
                            [](u32 next) { return (next & 0xFF) == 0; });
  return static_cast<u8>(value >> 8);
}

u32 rar15_take_long_high(Rar15State *s, u32 place) {
  const u16 value = promote(s->ch_set_b, s->n_to_place_b, place & 0xFF,
                            [](u32 next) { return (next & 0xFF) == 0; });
  return value >> 8;
}

u32 rar15_take_short_distance(Rar15State *s, u32 place) {
  place &= 0xFF;
  const u16 distance = s->ch_set_a[place];
  // The value moves up just one place per use. Place 0 has no neighbour above it and stays.
  if (place > 0) {
    s->ch_set_a[place] = s->ch_set_a[place - 1];
    s->ch_set_a[place - 1] = distance;
  }
  return distance + 1u;
}

const Rar15Code &rar15_literal_code(const Rar15State &s) {
  if (s.avr_plc > 0x75FF) return kRar15Hf4;
  if (s.avr_plc > 0x5DFF) return kRar15Hf3;
  if (s.avr_plc > 0x35FF) return kRar15Hf2;
  if (s.avr_plc > 0x0DFF) return kRar15Hf1;
  return kRar15Hf0;
}

const Rar15Code &rar15_long_place_code(const Rar15State &s) {
  if (s.avr_plc_b > 0x28FF) return kRar15Hf2;
  if (s.avr_plc_b > 0x6FF) return kRar15Hf1;
  return kRar15Hf0;
}

void rar15_after_literal(Rar15State *s, u32 place) {
  s->avr_plc += place;
  // Taking off 1/256 makes this a running average scaled by about 256: from 0x3500, place 100
  // gives 0x3564 - 0x35 = 0x352F.
  s->avr_plc -= s->avr_plc >> 8;
  update_ratio(&s->nhfb, &s->nlzb);
}

void rar15_before_long(Rar15State *s) {
  s->num_huf = 0;
  update_ratio(&s->nlzb, &s->nhfb);
}

void rar15_after_long_place(Rar15State *s, u32 place) {
  s->avr_plc_b += place;
  s->avr_plc_b -= s->avr_plc_b >> 8;
}

u32 rar15_finish_long(Rar15State *s, u32 length_code, u32 distance, u32 old_avr2) {
  // Saved before the update below, because the choice of max_dist3 depends on the average as it
  // stood before this match.
  const u32 old_avr3 = s->avr_ln3;
  if (length_code != 1 && length_code != 4) {
    if (length_code == 0 && distance <= s->max_dist3) {
      ++s->avr_ln3;
      s->avr_ln3 -= s->avr_ln3 >> 8;
    } else if (s->avr_ln3 > 0) {
      --s->avr_ln3;
    }
  }
  u32 length = length_code + 3;
  // This compares with the old max_dist3, so it must run before the assignment below. With
  // max_dist3 at 0x2001, length code 0 gives 3 + 8 = 11 at distance 100 and 3 + 1 = 4 at distance
  // 0x3000.
  if (distance >= s->max_dist3) ++length;
  if (distance <= 256) length += 8;
  s->max_dist3 = (old_avr3 > 0xB0 || (s->avr_plc >= 0x2A00 && old_avr2 < 0x40)) ? 0x7F00 : 0x2001;
  return length;
}

void rar15_push_distance(Rar15State *s, u32 distance, u32 length) {
  s->old_dist[s->old_dist_index++] = distance;
  // Wraps the index within the four remembered distances, so the next push overwrites the oldest.
  s->old_dist_index &= 3;
  s->last_length = length;
  s->last_dist = distance;
}

u32 rar15_short_length(const Rar15State &s, u32 index) {
  if (s.avr_ln1 < 37) return index == 1 ? s.buf60 + 3 : kShortLength1[index];
  return index == 3 ? s.buf60 + 3 : kShortLength2[index];
}

u32 rar15_short_code(const Rar15State &s, u32 index) {
  // The threshold 37 must match the one in rar15_short_length, or a code would be paired with a
  // length from the other table.
  return s.avr_ln1 < 37 ? kShortCode1[index] : kShortCode2[index];
}
