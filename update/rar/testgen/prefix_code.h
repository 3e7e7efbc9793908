// Length-limited canonical prefix codes for the archive writer: lengths from
// symbol counts, and the codes the reader's canonical order assigns them.
#pragma once

#include <vector>

#include "platform/types.h"
#include "update/rar/testgen/bit_writer.h"

struct PrefixCode {
  std::vector<u8> lengths;
  std::vector<u32> codes;

  // Counts of zero leave a symbol without code; at least two symbols always
  // get one, so every code set is complete.
  static PrefixCode FromCounts(std::vector<u32> counts, u32 max_length);
  void Put(BitWriter &out, u32 symbol) const { out.Put(codes.at(symbol), lengths.at(symbol)); }
};
