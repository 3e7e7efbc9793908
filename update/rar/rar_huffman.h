// Canonical prefix codes of the RAR 2.0 method: codes are given by their bit
// lengths (at most 15); shorter codes come first and, within one length,
// lower symbols first. Decoding looks the next 16 bits up.
#pragma once

#include "platform/types.h"

constexpr u32 kRarMaxSymbols = 298;
constexpr u32 kRarMaxCodeLength = 15;
constexpr u32 kRarBadCode = 0xFFFF;
constexpr int kRarQuickBits = 9;

struct RarHuffman {
  u32 symbol_count;
  u32 limit[kRarMaxCodeLength + 1];  // left-justified end of each length's codes
  u32 first[kRarMaxCodeLength + 1];  // index in symbols of each length's first code
  u16 symbols[kRarMaxSymbols];
  // Codes up to kRarQuickBits long, indexed by the leading bits:
  // length << 12 | symbol, 0 for a longer code.
  u16 quick[1u << kRarQuickBits];
};

// count <= kRarMaxSymbols; lengths above 15 are taken as absent. An
// incomplete or oversubscribed set still builds; bits that match no code
// decode to kRarBadCode.
void rar_huffman_build(RarHuffman *table, const u8 *lengths, u32 count);

// Decodes the symbol whose code starts the 16 bits: the symbol with its code
// length in *length, or kRarBadCode with *length 0.
u32 rar_huffman_decode(const RarHuffman &table, u32 bits16, u32 *length);
