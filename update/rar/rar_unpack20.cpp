// The RAR 2.0 method: LZ matches over a 1 MiB window with three code tables
// (literals and lengths, distances, lengths of repeated distances), short
// matches with small distances, and the multimedia blocks that code each
// byte as the error of an adaptive linear predictor, per channel.
#include <cstdlib>
#include <cstring>

#include "update/rar/rar_internal.h"

namespace {

// Decodes one entry from the bit stream in com_data into its window, one symbol per pass, until
// unpacked_left reaches zero. A non-solid entry first resets the state and reads a set of tables;
// a solid one goes on with the tables, window, old distances and predictors left by the entry
// before. The current block kind decides which code reads the next symbol, and a special symbol in
// either kind loads new tables in mid-stream. Matches pass through copy_string, which keeps the
// distance history, and multimedia bytes through decode_audio.
constexpr u32 kLiteralCodes = 298;
constexpr u32 kDistanceCodes = 48;
constexpr u32 kRepeatCodes = 28;
constexpr u32 kAudioCodes = 257;
constexpr u32 kBitLengthCodes = 19;

// The literal code is laid out as 0-255 bytes, 256 the last match again, 257-260 an old distance,
// 261-268 short matches, 269 new tables and 270-297 long matches.
constexpr u32 kRepeatLast = 256;
constexpr u32 kFirstOldDistance = 257;
constexpr u32 kFirstShortMatch = 261;
constexpr u32 kNewTables = 269;
constexpr u32 kFirstLongMatch = 270;

constexpr u8 kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,   7,   8,   10,  12,  14,  16,  20,
                                24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr u8 kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr u32 kDistanceBase[48] = {
    0,      1,      2,      3,      4,      6,      8,      12,     16,     24,     32,     48,
    64,     96,     128,    192,    256,    384,    512,    768,    1024,   1536,   2048,   3072,
    4096,   6144,   8192,   12288,  16384,  24576,  32768,  49152,  65536,  98304,  131072, 196608,
    262144, 327680, 393216, 458752, 524288, 589824, 655360, 720896, 786432, 851968, 917504, 983040};
constexpr u8 kDistanceBits[48] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                  7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14,
                                  15, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
constexpr u8 kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr u8 kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

// The old lengths are cleared too, so a first table set that asks to build on its predecessor adds
// to zeros.
void reset_state(com_data *rar) {
  Rar20State &s = rar->r20;
  s.audio_block = false;
  s.channels = 1;
  s.channel = 0;
  s.channel_delta = 0;
  memset(s.audio, 0, sizeof s.audio);
  memset(s.old_table, 0, sizeof s.old_table);
  memset(s.old_dist, 0, sizeof s.old_dist);
  s.old_dist_index = 0;
  s.last_dist = 0;
  s.last_length = 0;
  memset(rar->window, 0, kRarWindowSize);
  rar->window_pos = 0;
  rar->flushed_pos = 0;
}

// Reads a new set of tables: the block kind, the bit-length code, then the
// lengths, coded as changes to the previous set with runs.
bool read_tables(com_data *rar) {
  Rar20State &s = rar->r20;
  const u32 head = rar_bits_take(rar, 2);
  // The high bit picks the block kind. The low bit keeps the old lengths as the base for the
  // changes below; without it they count from zero.
  s.audio_block = (head & 2) != 0;
  if (!(head & 1)) memset(s.old_table, 0, sizeof s.old_table);
  u32 table_size = kLiteralCodes + kDistanceCodes + kRepeatCodes;
  if (s.audio_block) {
    s.channels = static_cast<int>(rar_bits_take(rar, 2)) + 1;
    // The channel carries over between blocks, so it may lie beyond a smaller new count: channel 3
    // with two channels starts again at 0.
    if (s.channel >= s.channels) s.channel = 0;
    table_size = kAudioCodes * static_cast<u32>(s.channels);
  }

  u8 bit_lengths[kBitLengthCodes];
  for (u8 &length : bit_lengths) length = static_cast<u8>(rar_bits_take(rar, 4));
  rar_huffman_build(&s.bit_lengths, bit_lengths, kBitLengthCodes);

  u8 table[sizeof s.old_table];
  for (u32 i = 0; i < table_size;) {
    if (rar_input_failed(rar)) return false;
    const u32 number = rar_decode(rar, s.bit_lengths);
    if (number < 16) {
      // Lengths are sums modulo 16, so a change can also go down: an old 5 and a 14 give 19 & 15 =
      // 3.
      table[i] = static_cast<u8>((number + s.old_table[i]) & 0xF);
      ++i;
    } else if (number == 16) {
      // Symbol 16 copies the length before it 3 to 6 times, so it cannot come first. Runs that
      // reach past table_size are cut there.
      if (i == 0) return false;
      u32 run = rar_bits_take(rar, 2) + 3;
      for (; run > 0 && i < table_size; --run, ++i) table[i] = table[i - 1];
    } else if (number == 17 || number == 18) {
      u32 run = number == 17 ? rar_bits_take(rar, 3) + 3 : rar_bits_take(rar, 7) + 11;
      for (; run > 0 && i < table_size; --run, ++i) table[i] = 0;
    } else {
      return false;
    }
  }
  // The loop tests the input only before each symbol, so the last one is tested here, before codes
  // are built from it.
  if (rar_input_failed(rar)) return false;

  if (s.audio_block) {
    for (int c = 0; c < s.channels; ++c)
      rar_huffman_build(&s.audio_codes[c], table + c * kAudioCodes, kAudioCodes);
  } else {
    rar_huffman_build(&s.literals, table, kLiteralCodes);
    rar_huffman_build(&s.distances, table + kLiteralCodes, kDistanceCodes);
    rar_huffman_build(&s.repeats, table + kLiteralCodes + kDistanceCodes, kRepeatCodes);
  }
  // Clearing first leaves zeros behind a shorter set, so a later, longer set that keeps the old
  // lengths finds no leftovers there.
  memset(s.old_table, 0, sizeof s.old_table);
  memcpy(s.old_table, table, table_size);
  return true;
}

// Returns the predicted value minus delta and trains the current channel's predictor. Weights
// count in eighths: with last_char 97, last_delta -3, k[0] 8 and the other weights 0, the
// prediction is (776 - 24) >> 3 = 94, and a delta of 2 gives 92. The encoder's audio_delta must
// make the same steps in the same order, or the two drift apart.
u8 decode_audio(Rar20State &s, int delta) {
  Rar20Audio &v = s.audio[s.channel];
  ++v.byte_count;
  v.d[3] = v.d[2];
  v.d[2] = v.d[1];
  // d[1] is the change of the last delta, so it needs the old d[0] and must be set before d[0] is.
  v.d[1] = v.last_delta - v.d[0];
  v.d[0] = v.last_delta;
  const int predicted = ((8 * v.last_char + v.k[0] * v.d[0] + v.k[1] * v.d[1] + v.k[2] * v.d[2] +
                          v.k[3] * v.d[3] + v.k[4] * s.channel_delta) >>
                         3) &
                        0xFF;
  const u32 ch = static_cast<u32>(predicted - delta);
  const int d = static_cast<int>(static_cast<i8>(delta)) * 8;

  // dif[0] sums the error of the present weights; each later pair sums what the error would have
  // been with one weight a step lower, then a step higher. d is scaled by 8 to match the weighted
  // sum.
  v.dif[0] += static_cast<u32>(abs(d));
  v.dif[1] += static_cast<u32>(abs(d - v.d[0]));
  v.dif[2] += static_cast<u32>(abs(d + v.d[0]));
  v.dif[3] += static_cast<u32>(abs(d - v.d[1]));
  v.dif[4] += static_cast<u32>(abs(d + v.d[1]));
  v.dif[5] += static_cast<u32>(abs(d - v.d[2]));
  v.dif[6] += static_cast<u32>(abs(d + v.d[2]));
  v.dif[7] += static_cast<u32>(abs(d - v.d[3]));
  v.dif[8] += static_cast<u32>(abs(d + v.d[3]));
  v.dif[9] += static_cast<u32>(abs(d - s.channel_delta));
  v.dif[10] += static_cast<u32>(abs(d + s.channel_delta));

  // channel_delta is shared by the channels, so the next channel's prediction sees this one's
  // latest change. The line needs last_char before it is overwritten.
  s.channel_delta = v.last_delta = static_cast<i8>(ch - static_cast<u32>(v.last_char));
  v.last_char = static_cast<int>(ch & 0xFF);

  // Every 32 bytes at most one weight moves by one step. A tie keeps the lower index, so equal
  // sums leave the weights alone.
  if ((v.byte_count & 0x1F) == 0) {
    u32 min_dif = v.dif[0];
    u32 min_index = 0;
    v.dif[0] = 0;
    for (u32 i = 1; i < 11; ++i) {
      if (v.dif[i] < min_dif) {
        min_dif = v.dif[i];
        min_index = i;
      }
      v.dif[i] = 0;
    }
    // Index 2k+1 moves weight k down, 2k+2 up, within [-16, 16].
    if (min_index != 0) {
      int &k = v.k[(min_index - 1) / 2];
      if (min_index & 1) {
        if (k >= -16) --k;
      } else if (k < 16) {
        ++k;
      }
    }
  }
  return static_cast<u8>(ch);
}

// Every match lands here, repeated ones included, so each takes a slot in the ring of four
// distances. The stored length is the final one, which lets symbol 256 reuse it without further
// additions.
void copy_string(com_data *rar, u32 length, u32 distance) {
  Rar20State &s = rar->r20;
  s.last_dist = s.old_dist[s.old_dist_index++ & 3] = distance;
  s.last_length = length;
  rar_copy_match(rar, length, distance);
}

u32 take_extra(com_data *rar, u32 base, u32 bits) { return base + rar_bits_take(rar, static_cast<int>(bits)); }

// Once an entry is decoded, the packer may already have written the tables
// the next entry of a solid archive starts with.
void read_last_tables(com_data *rar) {
  Rar20State &s = rar->r20;
  // With under 40 bits left, no further tables are looked for.
  if (rar_bits_left(rar) < 40 || rar_input_failed(rar)) return;
  if (s.audio_block) {
    if (rar_decode(rar, s.audio_codes[s.channel]) == kAudioCodes - 1) read_tables(rar);
  } else if (rar_decode(rar, s.literals) == kNewTables) {
    read_tables(rar);
  }
}

}  // namespace

void rar_unpack20(com_data *rar, bool solid) {
  Rar20State &s = rar->r20;
  if (!solid) {
    reset_state(rar);
    if (!read_tables(rar)) return;
  }
  while (rar->unpacked_left > 0) {
    if (rar_input_failed(rar)) return;
    if (rar_window_needs_flush(rar)) {
      rar_flush_window(rar);
      if (rar->error) return;
    }
    if (s.audio_block) {
      const u32 number = rar_decode(rar, s.audio_codes[s.channel]);
      if (number == kAudioCodes - 1) {
        if (!read_tables(rar)) return;
        continue;
      }
      // The table symbol is tested first, so what remains is a delta from 0 to 255 or a failed
      // lookup.
      if (number == kRarBadCode) return;
      rar_put_byte(rar, decode_audio(s, static_cast<int>(number)));
      if (++s.channel == s.channels) s.channel = 0;
      continue;
    }

    u32 number = rar_decode(rar, s.literals);
    if (number < 256) {
      rar_put_byte(rar, static_cast<u8>(number));
    } else if (number >= kFirstLongMatch && number < kLiteralCodes) {
      number -= kFirstLongMatch;
      u32 length = take_extra(rar, kLengthBase[number] + 3u, kLengthBits[number]);
      const u32 code = rar_decode(rar, s.distances);
      if (code >= kDistanceCodes) return;
      const u32 distance = take_extra(rar, kDistanceBase[code] + 1, kDistanceBits[code]);
      // Far matches are coded shorter than they are: a coded length of 3 means 4 from 0x2000 and 5
      // from 0x40000.
      if (distance >= 0x2000) {
        ++length;
        if (distance >= 0x40000) ++length;
      }
      copy_string(rar, length, distance);
    } else if (number == kNewTables) {
      if (!read_tables(rar)) return;
    } else if (number == kRepeatLast) {
      copy_string(rar, s.last_length, s.last_dist);
    } else if (number >= kFirstOldDistance && number < kFirstShortMatch) {
      // Symbol 257 is the newest distance and 260 the fourth newest; the mask makes the index wrap
      // within the ring.
      const u32 distance = s.old_dist[(s.old_dist_index - (number - kRepeatLast)) & 3];
      const u32 code = rar_decode(rar, s.repeats);
      if (code >= kRepeatCodes) return;
      u32 length = take_extra(rar, kLengthBase[code] + 2u, kLengthBits[code]);
      // Old distances start from length 2 and have one threshold more than new ones: code 0 at
      // distance 0x2000 gives 2 + 1 + 1 = 4.
      if (distance >= 0x101) {
        ++length;
        if (distance >= 0x2000) {
          ++length;
          if (distance >= 0x40000) ++length;
        }
      }
      copy_string(rar, length, distance);
    } else if (number >= kFirstShortMatch && number < kNewTables) {
      number -= kFirstShortMatch;
      // The length is fixed at 2 and the extra bits belong to the distance: 261 covers 1 to 4 and
      // 268 covers 193 to 256.
      copy_string(rar, 2, take_extra(rar, kShortBase[number] + 1u, kShortBits[number]));
    } else {
      return;
    }
  }
  read_last_tables(rar);
}
