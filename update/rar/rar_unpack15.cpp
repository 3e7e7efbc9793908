// The RAR 1.5 method: flag bytes choose, token by token, between literals
// coded by adaptive ranks, short matches and long matches; after a run of
// literals the decoder switches to a literal-only mode until an escape.
#include <cstring>

#include "update/rar/rar15_model.h"
#include "update/rar/rar_internal.h"

namespace {

// Peeks 16 bits, lets the code table find the value and its length, then consumes just that
// length, so the next read starts right behind the code.
u32 decode_num(com_data *rar, const Rar15Code &code) {
  u32 length = 0;
  const u32 value = rar15_decode_num(code, rar_bits_peek(rar, 16), &length);
  rar_bits_skip(rar, static_cast<int>(length));
  return value;
}

// Takes distance before length, the reverse of rar_copy_match.
void copy(com_data *rar, u32 distance, u32 length) { rar_copy_match(rar, length, distance); }

void read_flags(com_data *rar) {
  Rar15State &s = rar->r15;
  const u32 place = decode_num(rar, kRar15Hf2);
  // The code can yield values above a byte; flag_buf then keeps what it had.
  if (place > 0xFF) return;
  s.flag_buf = rar15_take_flags(&s, place);
}

// The next flag bit, reading a new flag byte when the current one is used up.
bool next_flag(com_data *rar) {
  Rar15State &s = rar->r15;
  // flags_count is the number of bits left after the current one. A fresh byte gives 7 because its
  // top bit is used at once; bits leave from the top.
  if (--s.flags_count < 0) {
    read_flags(rar);
    s.flags_count = 7;
  }
  const bool set = (s.flag_buf & 0x80) != 0;
  s.flag_buf = (s.flag_buf << 1) & 0xFF;
  return set;
}

void literal(com_data *rar) {
  Rar15State &s = rar->r15;
  const u32 bits = rar_bits_peek(rar, 16);
  u32 length = 0;
  u32 place = rar15_decode_num(rar15_literal_code(s), bits, &length) & 0xFF;
  rar_bits_skip(rar, static_cast<int>(length));
  // In literal-only mode place 0 is taken by the escape, so the places are coded one higher.
  if (s.st_mode) {
    // Place 0 with a short code is the escape; the longest code is place 256.
    if (place == 0 && bits > 0xFFF) place = 0x100;
    if (place == 0) {
      if (rar_bits_take(rar, 1)) {
        s.num_huf = 0;
        s.st_mode = false;
        return;
      }
      const u32 match_length = rar_bits_take(rar, 1) ? 4 : 3;
      u32 distance = decode_num(rar, kRar15Hf2);
      // The decoded number supplies the upper bits and 5 raw bits the lower: 3 and 5 give 3 * 32 +
      // 5 = 101.
      distance = (distance << 5) | rar_bits_take(rar, 5);
      copy(rar, distance, match_length);
      return;
    }
    // Undoes the shift: 1 becomes place 0, and 0x100 becomes 0xFF.
    --place;
  } else if (s.num_huf++ >= 16 && s.flags_count == 0) {
    // The 17th literal since num_huf was cleared sees 16 and is the first that can switch, and
    // only with the flag byte used up, so no flag bits are left over. This literal is still
    // written the normal way.
    s.st_mode = true;
  }
  rar15_after_literal(&s, place);
  rar_put_byte(rar, rar15_take_literal(&s, place));
}

void short_match(com_data *rar) {
  Rar15State &s = rar->r15;
  s.num_huf = 0;
  // After two repeats of the last match, a single bit says whether to repeat again; l_count stays
  // 2 while it does.
  if (s.l_count == 2) {
    if (rar_bits_take(rar, 1)) {
      copy(rar, s.last_dist, s.last_length);
      return;
    }
    s.l_count = 0;
  }
  const u32 bits = rar_bits_peek(rar, 8);
  u32 index = 0;
  for (; index < 14; ++index) {
    const u32 length = rar15_short_length(s, index);
    // Compares just the top length bits: for length 3 the mask is 0xE0. If none of the first 14
    // codes fits, index ends at 14.
    if (((bits ^ rar15_short_code(s, index)) & ~(0xFFu >> length) & 0xFF) == 0) break;
  }
  rar_bits_skip(rar, static_cast<int>(rar15_short_length(s, index)));

  // Index 9 repeats the last match, 10 to 13 reuse an older distance, 14 is a far match, and 0 to
  // 8 carry a new distance.
  if (index >= 9) {
    if (index == 9) {
      ++s.l_count;
      copy(rar, s.last_dist, s.last_length);
      return;
    }
    if (index == 14) {
      s.l_count = 0;
      const u32 length = decode_num(rar, kRar15L2) + 5;
      // Setting the top bit gives distances from 32768 to 65535. This match does not go through
      // rar15_push_distance.
      const u32 distance = (rar_bits_take(rar, 15)) | 0x8000;
      s.last_length = length;
      s.last_dist = distance;
      copy(rar, distance, length);
      return;
    }
    s.l_count = 0;
    // Index 10 goes one step back in the ring of four and 13 goes four; with old_dist_index 1,
    // index 12 gives (1 - 3) & 3 = 2.
    const u32 distance = s.old_dist[(s.old_dist_index - (index - 9)) & 3];
    u32 length = decode_num(rar, kRar15L1) + 2;
    // This pair is a switch, not a match: it writes no bytes.
    if (length == 0x101 && index == 10) {
      s.buf60 ^= 1;
      return;
    }
    if (distance > 256) ++length;
    if (distance >= s.max_dist3) ++length;
    rar15_push_distance(&s, distance, length);
    copy(rar, distance, length);
    return;
  }

  s.l_count = 0;
  s.avr_ln1 += index;
  // A running average scaled by 16: from 160, index 4 gives 164 - 10 = 154.
  s.avr_ln1 -= s.avr_ln1 >> 4;
  const u32 distance = rar15_take_short_distance(&s, decode_num(rar, kRar15Hf2));
  const u32 length = index + 2;
  rar15_push_distance(&s, distance, length);
  copy(rar, distance, length);
}

void long_match(com_data *rar) {
  Rar15State &s = rar->r15;
  rar15_before_long(&s);
  // rar15_finish_long needs the average from before this match, and it is updated below.
  const u32 old_avr2 = s.avr_ln2;
  u32 length_code;
  if (s.avr_ln2 >= 122) {
    length_code = decode_num(rar, kRar15L2);
  } else if (s.avr_ln2 >= 64) {
    length_code = decode_num(rar, kRar15L1);
  } else {
    const u32 bits = rar_bits_peek(rar, 16);
    // Eight leading zeros mean the low byte is the value itself. Otherwise the count of zeros is
    // the value and the 1 after them is skipped too: 0x2000 gives 2 and uses 3 bits. Here bits is
    // never 0, for which __builtin_clz is undefined.
    if (bits < 0x100) {
      length_code = bits;
      rar_bits_skip(rar, 16);
    } else {
      length_code = static_cast<u32>(__builtin_clz(bits << 16));
      rar_bits_skip(rar, static_cast<int>(length_code + 1));
    }
  }
  s.avr_ln2 += length_code;
  s.avr_ln2 -= s.avr_ln2 >> 5;

  const u32 place = decode_num(rar, rar15_long_place_code(s));
  rar15_after_long_place(&s, place);
  const u32 high = rar15_take_long_high(&s, place);
  const u32 distance = (high << 7) | rar_bits_take(rar, 7);
  const u32 length = rar15_finish_long(&s, length_code, distance, old_avr2);
  rar15_push_distance(&s, distance, length);
  copy(rar, distance, length);
}

}  // namespace

void rar_unpack15(com_data *rar, bool solid) {
  Rar15State &s = rar->r15;
  if (!solid) {
    rar15_reset(&s);
    // A match reaching back before the first byte then copies zeros, not data of an earlier entry.
    // A solid entry keeps window and model, which it needs.
    memset(rar->window, 0, kRarWindowSize);
    rar->window_pos = 0;
    rar->flushed_pos = 0;
  }
  rar15_start_entry(&s);
  if (rar->unpacked_left > 0) {
    read_flags(rar);
    // next_flag subtracts before it tests, so 8 makes all bits of this first byte count. An empty
    // entry reads no flags.
    s.flags_count = 8;
  }
  while (rar->unpacked_left > 0) {
    if (rar_input_failed(rar)) return;
    if (rar_window_needs_flush(rar)) {
      rar_flush_window(rar);
      if (rar->error) return;
    }
    if (s.st_mode) {
      literal(rar);
      continue;
    }
    // The kind seen more often gets the one-bit flag 1 and the other gets 01; 00 is a short match.
    // This is fixed before the token is decoded, since decoding changes the counts.
    const bool prefer_long = s.nlzb > s.nhfb;
    if (next_flag(rar)) {
      prefer_long ? long_match(rar) : literal(rar);
    } else if (next_flag(rar)) {
      prefer_long ? literal(rar) : long_match(rar);
    } else {
      short_match(rar);
    }
  }
}
