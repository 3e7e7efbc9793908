// Canonical code tables of the RAR decoders (see rar_huffman.h).
#include "update/rar/rar_huffman.h"

#include <cstring>

// Turns a list of code lengths into decoding tables and looks symbols up in them. Building sorts
// the symbols by length and records where each length's codes end, then fills the short-code table
// by calling the decoder itself. Decoding tries that table first and otherwise searches by length.
void rar_huffman_build(RarHuffman *table, const u8 *lengths, u32 count) {
  u32 per_length[kRarMaxCodeLength + 1] = {};
  for (u32 i = 0; i < count; ++i)
    if (lengths[i] <= kRarMaxCodeLength) ++per_length[lengths[i]];
  per_length[0] = 0;

  u32 start = 0;
  u32 index = 0;
  u32 next_slot[kRarMaxCodeLength + 1] = {};
  table->limit[0] = 0;
  table->first[0] = 0;
  for (u32 len = 1; len <= kRarMaxCodeLength; ++len) {
    table->first[len] = index;
    next_slot[len] = index;
    index += per_length[len];
    start += per_length[len] << (16 - len);
    // Past 0x10000 the set is oversubscribed: its longer codes are unreachable.
    table->limit[len] = start > 0x10000 ? 0x10000 : start;
  }
  table->symbol_count = index;
  for (u32 i = 0; i < count; ++i) {
    const u32 len = lengths[i];
    if (len != 0 && len <= kRarMaxCodeLength) table->symbols[next_slot[len]++] = static_cast<u16>(i);
  }

  // Must be cleared before the loop: the decoder takes a nonzero entry as the answer, and zero
  // sends it to the search by length.
  memset(table->quick, 0, sizeof table->quick);
  for (u32 prefix = 0; prefix < (1u << kRarQuickBits); ++prefix) {
    u32 length = 0;
    const u32 symbol = rar_huffman_decode(*table, prefix << (16 - kRarQuickBits), &length);
    if (symbol != kRarBadCode && length <= kRarQuickBits)
      table->quick[prefix] = static_cast<u16>(length << 12 | symbol);
  }
}

u32 rar_huffman_decode(const RarHuffman &table, u32 bits16, u32 *length) {
  const u16 quick = table.quick[bits16 >> (16 - kRarQuickBits)];
  if (quick != 0) {
    *length = quick >> 12;
    return quick & 0xFFF;
  }
  u32 previous = 0;
  for (u32 len = 1; len <= kRarMaxCodeLength; ++len) {
    if (bits16 < table.limit[len]) {
      // With lengths 1, 2, 2, the bits 0xC000 pass the limit 0x8000 and give index 1 + (0x4000 >>
      // 14) = 2.
      const u32 index = table.first[len] + ((bits16 - previous) >> (16 - len));
      if (index >= table.symbol_count) break;
      *length = len;
      return table.symbols[index];
    }
    previous = table.limit[len];
  }
  *length = 0;
  return kRarBadCode;
}
